#include "plugin/src/hyperparameters.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "plugin/src/error_object.h"
#include "plugin/src/json_events.h"
#include "support/debug_quoted.h"

namespace zor {
namespace {

using nlohmann::json;

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The error found after `consumed` bytes of `text` had been read. The
// reader counts the end of text as one more byte read, hence the clamp.
ParseError error_at(std::string_view text, uint64_t consumed, std::string message) {
  consumed = std::min<uint64_t>(consumed, text.size());
  uint64_t line = 1;
  uint64_t line_start = 0;
  for (uint64_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return ParseError{std::move(message), line, consumed - line_start};
}

// Bytes read up to and including the bracket that opens nesting level
// `level`. Only called on text the reader has accepted up to that bracket.
uint64_t offset_past_level(std::string_view text, int level) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth == level) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// The reader's message for a syntax error, without its own position (ours
// is attached separately) and without the echo of the bytes it last read
// (they may be any bytes at all, malformed UTF-8 included).
std::string reader_message(std::string_view what, bool at_end_of_text) {
  if (what.starts_with("[json.exception.")) {
    if (const size_t p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
  }
  if (what.starts_with("parse error")) {
    if (const size_t p = what.find(": "); p != std::string_view::npos) what.remove_prefix(p + 2);
  }

  if (at_end_of_text) {
    if (what.find("missing closing quote") != std::string_view::npos) return "EOF while parsing a string";
    constexpr std::string_view kContext = "while parsing ";
    std::string_view context;
    if (const size_t p = what.find(kContext); p != std::string_view::npos) context = what.substr(p + kContext.size());
    if (context.starts_with("object")) return "EOF while parsing an object";
    if (context.starts_with("array")) return "EOF while parsing a list";
    return "EOF while parsing a value";
  }

  std::string message(what);
  constexpr std::string_view kLastRead = "; last read: '";
  if (const size_t p = message.find(kLastRead); p != std::string::npos) {
    static constexpr std::array<std::string_view, 16> kExpected = {
        "; expected true literal", "; expected false literal", "; expected null literal",
        "; expected string literal", "; expected number literal", "; expected '['",
        "; expected '{'", "; expected ']'", "; expected '}'", "; expected ':'",
        "; expected ','", "; expected <parse error>", "; expected end of input",
        "; expected '[', '{', or a literal", "; expected <uninitialized>", "; expected unknown token"};
    std::string_view suffix;
    for (const std::string_view expected : kExpected) {
      if (std::string_view(message).substr(p).ends_with(expected)) suffix = expected;
    }
    message = message.substr(0, p) + std::string(suffix);
  }
  return message;
}

// Event handler that builds the map and enforces the rules the JSON reader
// does not know: the top level must be an object, nesting is bounded, and
// nothing but whitespace may follow the object.
class MapReader final : public nlohmann::json_sax<json> {
 public:
  explicit MapReader(std::string_view text) : text_(text) {}

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t& /*text*/) override {
    return scalar(json(v));
  }
  bool string(json::string_t& v) override { return scalar(json(std::move(v))); }
  bool binary(json::binary_t& v) override { return scalar(json(std::move(v))); }
  bool start_object(std::size_t /*elements*/) override { return open(json::value_t::object); }
  bool start_array(std::size_t /*elements*/) override { return open(json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(json::string_t& k) override {
    if (!probing_) frames_.back().key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    if (closed_) {
      error_ = error_at(text_, position, "trailing characters");
    } else {
      error_ = error_at(text_, position, reader_message(ex.what(), position > text_.size()));
    }
    return false;
  }

  std::optional<ParseError>& error() { return error_; }
  const std::optional<std::string>& wrong_kind() const { return wrong_kind_; }
  HyperparameterMap& map() { return map_; }

 private:
  // One open container being filled: null for the outer object (the map).
  struct Frame {
    json* container;
    std::string key;
  };

  bool scalar(json value) {
    if (depth_ == 0) {
      wrong_kind_ = describe_json_kind(value);
      return false;
    }
    if (!probing_) place(std::move(value));
    return true;
  }

  bool open(json::value_t kind) {
    if (depth_ + 1 > kMaxNestingDepth) {
      error_ = error_at(text_, offset_past_level(text_, depth_ + 1), "recursion limit exceeded");
      return false;
    }
    ++depth_;
    if (depth_ == 1) {
      if (kind == json::value_t::object) {
        frames_.push_back(Frame{nullptr, {}});
      } else {
        // A top-level array is read to its end, so that only well-formed
        // text is called a value of the wrong kind.
        probing_ = true;
        wrong_kind_ = "sequence";
      }
      return true;
    }
    if (!probing_) {
      json& slot = place(json(kind));
      frames_.push_back(Frame{&slot, {}});
    }
    return true;
  }

  bool close() {
    --depth_;
    if (!probing_) frames_.pop_back();
    if (depth_ == 0) {
      if (probing_) return false;
      closed_ = true;
    }
    return true;
  }

  // Stores `value` in the innermost open container; a repeated key
  // replaces the value stored under it.
  json& place(json value) {
    Frame& frame = frames_.back();
    if (frame.container == nullptr) {
      return map_.insert_or_assign(std::move(frame.key), std::move(value)).first->second;
    }
    if (frame.container->is_array()) {
      frame.container->push_back(std::move(value));
      return frame.container->back();
    }
    json& slot = (*frame.container)[std::move(frame.key)];
    slot = std::move(value);
    return slot;
  }

  std::string_view text_;
  HyperparameterMap map_;
  std::vector<Frame> frames_;
  int depth_ = 0;
  bool probing_ = false;
  bool closed_ = false;
  std::optional<std::string> wrong_kind_;
  std::optional<ParseError> error_;
};

}  // namespace

std::string describe_json_kind(const nlohmann::json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<json::number_integer_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<json::number_unsigned_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

gantry::Result<HyperparameterMap, ParseError> parse_hyperparameters(std::string_view text) {
  size_t first = 0;
  while (first < text.size() && is_json_whitespace(text[first])) ++first;
  if (first == text.size()) return gantry::Err{error_at(text, text.size(), "EOF while parsing a value")};
  // The reader would skip a byte-order mark at the very start; it is not
  // whitespace here, so the text is no JSON value.
  if (static_cast<unsigned char>(text[0]) == 0xEF) {
    return gantry::Err{error_at(text, 1, "syntax error while parsing value - invalid literal")};
  }

  MapReader reader(text);
  read_json_events(text, &reader);
  if (reader.error()) return gantry::Err{std::move(*reader.error())};
  if (reader.wrong_kind()) {
    return gantry::Err{error_at(text, first + 1, "invalid type: " + *reader.wrong_kind() + ", expected a map")};
  }
  return std::move(reader.map());
}

std::string debug_form(const ParseError& error) {
  return "Error(" + debug_quoted(error.message) + ", line: " + std::to_string(error.line) +
         ", column: " + std::to_string(error.column) + ")";
}

}  // namespace zor
