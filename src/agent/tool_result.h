// What the model is given of a tool's result: every content block as text, in
// the order of the blocks, joined by line feeds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mcp/records.h"

namespace tev {

// Text blocks as they are, an embedded resource's text, and one bracketed line
// for anything else ("[image: image/png, 68 bytes]"); structuredContent as
// compact JSON when no block gave a text. A result with blocks is never empty
// unless its only texts are empty. From a result given up, a lone text block's
// text is moved, not copied.
std::string extractTextFromResult(const CallToolResult& result);
std::string extractTextFromResult(CallToolResult&& result);

// The size base64 text decodes to, whitespace ignored and padding optional,
// counted without decoding.
size_t Base64DecodedSize(std::string_view base64);

}  // namespace tev
