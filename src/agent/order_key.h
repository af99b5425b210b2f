// The order key of an event: the JSON value that a JSON pointer (RFC 6901)
// names in the event's contents text. Events with equal keys run one at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tev {

inline constexpr const char* kDefaultOrderKey = "/id";

// "" (the whole text) or "/" tokens in which "~" is followed only by 0 or 1.
bool IsJSONPointer(std::string_view pointer);

class OrderKey {
 public:
  // pointer must satisfy IsJSONPointer.
  explicit OrderKey(std::string_view pointer);

  // The value the pointer names, as compact JSON ("7" and "\"7\"" differ); ""
  // when the text is not JSON or holds no such value, so that all such events
  // share one key.
  std::string Of(std::string_view contents) const;

 private:
  std::vector<std::string> tokens_;
};

}  // namespace tev
