/*
 * Splits a JSON pointer once into unescaped tokens, then follows them through each event's
 * contents to the value that becomes its key. The constructor checks nothing, so IsJSONPointer has
 * to accept the pointer first. A failed parse or step yields "", which no found value encodes to:
 * even an empty JSON string is written with its two quotes.
 */
#include "agent/order_key.h"

#include "base/json.h"

namespace tev {

bool IsJSONPointer(std::string_view pointer) {
  if (pointer.empty()) return true;
  if (pointer.front() != '/') return false;
  for (size_t i = 0; i < pointer.size(); i++) {
    if (pointer[i] != '~') continue;
    if (i + 1 == pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return false;
  }
  return true;
}

OrderKey::OrderKey(std::string_view pointer) {
  if (pointer.empty()) return;
  // Without its leading slash "/a/b" splits into "a" and "b", while "/" leaves one empty token,
  // which names the member "".
  pointer.remove_prefix(1);
  for (;;) {
    size_t slash = pointer.find('/');
    std::string_view raw = pointer.substr(0, slash);
    std::string token;
    // "~1" first would turn "~01" into "/", which stands for "~1".
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] == '~' && i + 1 < raw.size()) {
        token.push_back(raw[i + 1] == '1' ? '/' : '~');
        i++;
      } else {
        token.push_back(raw[i]);
      }
    }
    tokens_.push_back(std::move(token));
    if (slash == std::string_view::npos) return;
    pointer.remove_prefix(slash + 1);
  }
}

namespace {

// An array index is "0" or digits without a leading zero; "-" names no element to read.
bool arrayIndex(const std::string& token, size_t size, size_t& index) {
  // Eighteen digits stay below 10^18, so the sum cannot overflow a 64-bit size_t.
  if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) return false;
  index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  return index < size;
}

}  // namespace

std::string OrderKey::Of(std::string_view contents) const {
  auto parsed = ParseJSON(contents);
  if (!parsed) return "";
  const json* at = &*parsed;
  for (const std::string& token : tokens_) {
    if (at->is_object()) {
      auto found = at->find(token);
      if (found == at->end()) return "";
      at = &*found;
    } else if (at->is_array()) {
      size_t index = 0;
      if (!arrayIndex(token, at->size(), index)) return "";
      at = &(*at)[index];
    } else {
      // A scalar or null has nothing below it for the remaining token.
      return "";
    }
  }
  return WriteJSON(*at);
}

}  // namespace tev
