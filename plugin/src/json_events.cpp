/*
 * Runs nlohmann's SAX parser over the text; parsing stops once a handler callback returns false.
 */
#include "plugin/src/json_events.h"

namespace zor {

void read_json_events(std::string_view text, nlohmann::json_sax<nlohmann::json>* handler) {
  nlohmann::json::sax_parse(text.begin(), text.end(), handler, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
}

}  // namespace zor
