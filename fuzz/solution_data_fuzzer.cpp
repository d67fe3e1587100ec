// Fuzzes the SolutionData reader: JSON text read as events, and the same
// text read first as a JSON document and then as a value.
//
// The harness checks:
//   - text the event reader accepts is a JSON document that the value
//     reader accepts too, with the same indexes;
//   - where the value reader accepts a document the event reader refuses,
//     the one reason is a repeated field: a document keeps only the last
//     value of a key, so `{"indexes":[-1],"indexes":[1]}` reads as a
//     document, while the event reader refuses the first value it sees;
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

// Counts the keys of the outermost object, repeats included, which a
// parsed document cannot show.
class OuterKeyCounter final : public nlohmann::json_sax<nlohmann::json> {
 public:
  size_t keys() const { return keys_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t&) override {
    if (depth_ == 1) ++keys_;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  size_t keys_ = 0;
};

size_t outer_keys(std::string_view text) {
  OuterKeyCounter counter;
  nlohmann::json::sax_parse(text, &counter);
  return counter.keys();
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
  // The document the value reader accepts has the one key `indexes`, so
  // more keys in the text are repeats of it.
  if (from_value.ok() && outer_keys(text) < 2) {
    fail("the event reader refuses a document the value reader accepts, not for a repeated field", size);
  }
  if (!from_value.ok() && from_value.error().message.empty()) fail("refused without a message", size);
  if (!document.is_object() && !(from_value.error() == from_text.error())) {
    fail("the two readers name a value of the wrong kind differently", size);
  }
  return 0;
}
