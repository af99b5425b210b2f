// What a JSON string literal escapes, for the reader and the writer alike.
#pragma once

#include <array>

#include "base/byte_set.h"

namespace tev::json_escapes {

// What each short escape stands for ("\n": a line feed), 0 for the rest.
inline constexpr std::array<char, 256> kUnescaped = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// The bytes a string literal escapes, and those of them without a short escape.
inline constexpr ByteSet kEscaped = ByteSet::Controls().Plus("\"\\");
inline constexpr ByteSet kLongEscaped = ByteSet::Controls("\b\t\n\f\r");

}  // namespace tev::json_escapes
