// Reading records out of parsed JSON: unknown members ignored, absent and null
// members leave fields as they are, and a member of the wrong kind fails the whole
// decode with a text naming the field ("json: cannot unmarshal number into field
// Tool.name of type string"). The first mismatch is kept; later reads do nothing.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tev {

inline const char* JSONKindName(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "value";
  }
}

// J is const json for a value that is only read, or json for one its owner
// gives up: then every string and value read is moved out of it, not copied.
template <typename J>
class BasicJSONReader {
  static constexpr bool kTakes = !std::is_const_v<J>;
  using String = std::conditional_t<kTakes, std::string, const std::string>;

 public:
  // where names the record in errors ("" for the top level of a response).
  BasicJSONReader(J& j, std::string where, Status& status) : j_(j), where_(std::move(where)), status_(status) {
    if (status_ && !j_.is_object() && !j_.is_null()) fail(where_, "object", j_);
  }

  // The member, or nullptr when it is absent, null, or an error happened already.
  J* member(const char* key) const {
    if (!status_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void Text(const char* key, std::string& out) {
    if (J* v = member(key)) {
      if (!v->is_string()) return fail(path(key), "string", *v);
      out = take(v->template get_ref<String&>());
    }
  }

  void Flag(const char* key, bool& out) {
    if (J* v = member(key)) {
      if (!v->is_boolean()) return fail(path(key), "bool", *v);
      out = v->template get<bool>();
    }
  }

  void Int(const char* key, int64_t& out) {
    if (J* v = member(key)) {
      if (!toInt(*v, out)) fail(path(key), "int64", *v);
    }
  }

  void OptionalInt(const char* key, std::optional<int64_t>& out) {
    if (J* v = member(key)) {
      int64_t n = 0;
      if (!toInt(*v, n)) return fail(path(key), "int64", *v);
      out = n;
    }
  }

  void Any(const char* key, json& out) {
    if (J* v = member(key)) out = take(*v);
  }

  // Present (null included) or absent.
  void Raw(const char* key, std::optional<json>& out) {
    if (!status_ || !j_.is_object()) return;
    auto it = j_.find(key);
    if (it != j_.end()) out = take(*it);
  }

  // The member when it is an array; nullptr otherwise (a wrong kind is recorded).
  J* Array(const char* key) {
    J* v = member(key);
    if (v && !v->is_array()) {
      fail(path(key), "array", *v);
      return nullptr;
    }
    return v;
  }

  void TextList(const char* key, std::vector<std::string>& out) {
    if (J* v = Array(key)) {
      out.clear();
      for (auto& item : *v) {
        if (item.is_null()) {
          out.emplace_back();
        } else if (!item.is_string()) {
          return fail(path(key), "string", item);
        } else {
          out.push_back(take(item.template get_ref<String&>()));
        }
      }
    }
  }

  // decodeOne(item, where, out) decodes one element (a J&) into out.
  template <typename T, typename F>
  void List(const char* key, std::vector<T>& out, F decodeOne) {
    if (J* v = Array(key)) {
      out.clear();
      for (auto& item : *v) {
        T one;
        decodeOne(item, path(key), one);
        if (!status_) return;
        out.push_back(std::move(one));
      }
    }
  }

  template <typename T, typename F>
  void Optional(const char* key, std::optional<T>& out, F decodeOne) {
    if (J* v = member(key)) {
      T one;
      decodeOne(*v, path(key), one);
      if (status_) out = std::move(one);
    }
  }

  template <typename T, typename F>
  void Record(const char* key, T& out, F decodeOne) {
    if (J* v = member(key)) decodeOne(*v, path(key), out);
  }

  std::string path(const char* key) const { return where_.empty() ? key : where_ + "." + key; }

  void fail(const std::string& where, const char* want, const json& got) {
    if (!status_) return;
    std::string field = where.empty() ? "response" : "field " + where;
    status_ = Error(std::string("json: cannot unmarshal ") + JSONKindName(got) + " into " + field + " of type " + want);
  }

 private:
  // A copy of what is read, or the thing itself when the value is given up.
  template <typename V>
  static std::conditional_t<kTakes, V&&, const V&> take(V& v) {
    if constexpr (kTakes) {
      return std::move(v);
    } else {
      return v;
    }
  }

  static bool toInt(const json& v, int64_t& out) {
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      out = static_cast<int64_t>(v.get<uint64_t>());
      return true;
    }
    if (v.is_number_integer()) {
      out = v.get<int64_t>();
      return true;
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (std::trunc(d) != d || std::fabs(d) >= 9.2e18) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    return false;
  }

  J& j_;
  std::string where_;
  Status& status_;
};

using JSONReader = BasicJSONReader<const json>;
// Reads a value its caller gives up, moving what it reads out of it.
using JSONTaker = BasicJSONReader<json>;

}  // namespace tev
