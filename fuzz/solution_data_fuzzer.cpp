// Fuzzes the SolutionData reader: JSON text read as events, and the same
// text read first as a JSON document and then as a value.
//
// The harness checks:
//   - text the event reader accepts is a JSON document that the value
//     reader accepts too, with the same indexes;
//   - where the value reader accepts a document the event reader refuses,
//     the one reason is a repeated field (a document keeps one value per
//     key);
//   - where the document is no object, both readers give the same
//     invalid-type message;
//   - what the readers accept reads back from the writer's text as the
//     same record;
//   - every refusal has a message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "challenges/src/vector_search/text_forms.h"

namespace {

namespace vs = zor::vector_search;

[[noreturn]] void fail(const char* what, size_t size) {
  std::fprintf(stderr, "solution_data_fuzzer: %s (input of %zu bytes)\n", what, size);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto from_text = vs::parse_solution_data(text);
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);

  if (from_text.ok()) {
    if (document.is_discarded()) fail("accepted text that is no JSON document", size);
    const auto from_value = vs::read_solution_data(document);
    if (!from_value.ok()) fail("the value reader refuses what the event reader accepts", size);
    if (!(from_value.value() == from_text.value())) fail("the two readers read other indexes", size);
    const auto again = vs::parse_solution_data(vs::write_solution_data(from_text.value()));
    if (!again.ok() || !(again.value() == from_text.value())) fail("the writer's text does not read back", size);
    return 0;
  }

  if (from_text.error().message.empty()) fail("refused without a message", size);
  if (document.is_discarded()) return 0;
  const auto from_value = vs::read_solution_data(document);
  if (from_value.ok() && from_text.error().message != "duplicate field `indexes`") {
    fail("the event reader refuses a document the value reader accepts, not for a repeated field", size);
  }
  if (!from_value.ok() && from_value.error().message.empty()) fail("refused without a message", size);
  if (!document.is_object() && !(from_value.error() == from_text.error())) {
    fail("the two readers name a value of the wrong kind differently", size);
  }
  return 0;
}
