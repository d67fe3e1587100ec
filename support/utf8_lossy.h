// Texts from outside (paths, library messages, a plug-in's output) are
// bytes and need not be UTF-8. utf8_lossy is the form they are shown in:
// each invalid sequence replaced by U+FFFD, so that the result equals the
// input exactly when the input is valid UTF-8. Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace zor {

// `bytes` decoded as UTF-8 with each invalid sequence (overlong forms and
// surrogates included) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` are valid UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace zor
