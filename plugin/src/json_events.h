// The JSON reader's own routines, kept out of metered code.
//
// read_json_events runs the JSON library's lexer and parser over `text`
// and reports what it reads to `handler` through the library's virtual
// event interface. This unit is compiled without metering, like the rest
// of the JSON library's routines; the handler (which builds the plug-in's
// values) is metered code. Strict: one value, no comments.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace zor {

void read_json_events(std::string_view text, nlohmann::json_sax<nlohmann::json>* handler);

}  // namespace zor
