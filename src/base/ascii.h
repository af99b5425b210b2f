// Comparisons that ignore the case of ASCII letters, as header names, media
// types, member names and the words of a service's error are compared.
#pragma once

#include <string_view>

namespace tev {

inline char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

inline bool StartsWithFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

inline bool ContainsFoldASCII(std::string_view s, std::string_view word) {
  if (word.empty()) return true;
  for (size_t i = 0; i + word.size() <= s.size(); i++)
    if (StartsWithFoldASCII(s.substr(i), word)) return true;
  return false;
}

}  // namespace tev
