// The debug form of a text: a quoted string literal.
//
// Surrounded by double quotes, with quote, backslash and control
// characters escaped (\", \\, \n, \r, \t, \0, \u{XX}); other bytes, UTF-8
// included, are kept as they are. Used wherever an error's debug text quotes
// a message or a driver's description. Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace zor {

std::string debug_quoted(std::string_view text);

}  // namespace zor
