// tev-agent.1, the manual page, made from the settings table so that it names
// every setting with the same default and words as --help and the README.
#pragma once

#include <string>
#include <string_view>

namespace tev {

// The page in man(7) markup: the name, the synopsis, what the agent does, its
// options, every setting under its group, the files of the package.
std::string ManPageText();

// text, a description in the settings table's Markdown, as roff running text:
// `code` in bold, backslashes and hyphens escaped, and no line that starts
// with a dot or an apostrophe (roff would read it as a request).
std::string RoffText(std::string_view text);

}  // namespace tev
