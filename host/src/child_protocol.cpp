/*
 * Builds record lines on the sending side and takes them apart on the reading side. Sender::send
 * passes the fields through map_strings with to_wire, puts them behind the kind's name, dumps the
 * object as one line and writes it under its lock. read_records splits the bytes at line feeds,
 * parses each line, looks up the kind and passes the other members through map_strings with
 * from_wire. The tables serve both directions, so a name written from a row is found again by the
 * same row.
 */
#include "host/src/child_protocol.h"

#include <array>
#include <exception>

#include "host/src/isolation.h"

namespace zor::host::protocol {

namespace {

using ordered = nlohmann::ordered_json;

// A kind without a row here would be sent as "unknown" and then skipped by read_records. The array
// size must match the number of rows, or a left-over row holds a null text that kind_from_name
// would compare with.
constexpr std::array<std::pair<Kind, const char*>, 9> kKinds = {{
    {Kind::kHostError, "host_error"},
    {Kind::kLoaded, "loaded"},
    {Kind::kPhase, "phase"},
    {Kind::kInstance, "instance"},
    {Kind::kRound, "round"},
    {Kind::kSolution, "solution"},
    {Kind::kEvaluation, "evaluation"},
    {Kind::kEscaped, "escaped"},
    {Kind::kDone, "done"},
}};

// The key travels in phase records and is what phase_from_key accepts; the text is wording for a
// reader and is not parsed back here.
struct PhaseNames {
  RunPhase phase;
  const char* key;
  const char* text;
};

constexpr std::array<PhaseNames, 5> kPhases = {{
    {RunPhase::kLoading, "loading", "loading the plug-in"},
    {RunPhase::kPreparingGpu, "preparing_gpu", "preparing the GPU objects"},
    {RunPhase::kGenerating, "generating", "generating the instance"},
    {RunPhase::kCalling, "calling", "calling entry_point"},
    {RunPhase::kScoring, "scoring", "scoring the solution"},
}};

std::optional<Kind> kind_from_name(std::string_view name) {
  for (const auto& [kind, text] : kKinds) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

// Applies `map` to every string of `value`, keys included; false when
// `map` refused one.
template <class Map>
bool map_strings(const ordered& value, ordered& out, const Map& map) {
  if (value.is_string()) {
    std::optional<std::string> s = map(value.get_ref<const std::string&>());
    // A refusal deep inside ends the whole walk and may leave `out` partly filled, so it is usable
    // only after true.
    if (!s) return false;
    out = std::move(*s);
  } else if (value.is_object()) {
    out = ordered::object();
    for (const auto& [key, member] : value.items()) {
      std::optional<std::string> k = map(key);
      if (!k) return false;
      ordered mapped;
      if (!map_strings(member, mapped, map)) return false;
      // Different keys stay different under to_wire and from_wire, so no member overwrites
      // another, and the ordered object keeps their sequence.
      out[*k] = std::move(mapped);
    }
  } else if (value.is_array()) {
    out = ordered::array();
    for (const auto& element : value) {
      ordered mapped;
      if (!map_strings(element, mapped, map)) return false;
      out.push_back(std::move(mapped));
    }
  } else {
    out = value;
  }
  return true;
}

}  // namespace

const char* kind_name(Kind kind) {
  for (const auto& [k, text] : kKinds) {
    if (k == kind) return text;
  }
  return "unknown";
}

const char* phase_key(RunPhase phase) {
  for (const auto& p : kPhases) {
    if (p.phase == phase) return p.key;
  }
  return "unknown";
}

const char* phase_text(RunPhase phase) {
  for (const auto& p : kPhases) {
    if (p.phase == phase) return p.text;
  }
  return "unknown";
}

std::optional<RunPhase> phase_from_key(std::string_view key) {
  for (const auto& p : kPhases) {
    if (key == p.key) return p.phase;
  }
  return std::nullopt;
}

std::string to_wire(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes 0xC3
      // 0xA9. The output can thus grow to twice the input, beyond what was reserved.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> from_wire(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      out += text[i];
      continue;
    }
    // Only U+0080..U+00FF are ever written: lead byte C2 or C3.
    if ((b != 0xC2 && b != 0xC3) || i + 1 == text.size()) return std::nullopt;
    const auto next = static_cast<uint8_t>(text[i + 1]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Undoes to_wire: 0xC3 0xA9 gives 0xC0 | 0x29 = 0xE9. The extra step of `i` then passes over
    // the second byte.
    out += static_cast<char>(((b & 0x03) << 6) | (next & 0x3F));
    ++i;
  }
  return out;
}

bool Sender::send(Kind kind, const ordered& fields) noexcept {
  try {
    ordered record = ordered::object();
    // Set first so that it leads the line. The fields must not have a "kind" of their own, because
    // the loop below would overwrite this one.
    record["kind"] = kind_name(kind);
    if (fields.is_object()) {
      ordered wire;
      // The result can be ignored because to_wire refuses no input.
      map_strings(fields, wire, [](const std::string& s) { return std::optional<std::string>(to_wire(s)); });
      for (auto& [key, value] : wire.items()) record[key] = std::move(value);
    }
    // Every string is valid UTF-8 by now; ensure_ascii writes \u00XX.
    std::string line = record.dump(-1, ' ', /*ensure_ascii=*/true);
    // dump escapes line feeds inside strings, so this is the only raw one and read_records can
    // split on it.
    line += '\n';
    // Taken only for the write: threads build their lines in parallel, but whole lines reach the
    // pipe one after another.
    std::lock_guard<std::mutex> hold(lock_);
    return write_all(fd_, line);
  } catch (...) {
    // Out of memory while building the line: the record is lost, and the
    // parent reads the child's ending instead.
    return false;
  }
}

bool Sender::host_error(std::string_view message) noexcept {
  // Building the fields may throw before send is entered, and an exception leaving a noexcept
  // function would end the process.
  try {
    return send(Kind::kHostError, ordered{{"message", std::string(message)}});
  } catch (...) {
    return false;
  }
}

bool Sender::phase(RunPhase phase, uint32_t round) noexcept {
  try {
    return send(Kind::kPhase, ordered{{"phase", phase_key(phase)}, {"round", round}});
  } catch (...) {
    return false;
  }
}

std::vector<Record> read_records(std::string_view bytes) {
  std::vector<Record> records;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    // A line without its line feed is torn: the child was killed while
    // writing it.
    if (end == std::string_view::npos) break;
    std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    // A line that does not parse gives a discarded value, which is no object, so the next check
    // skips it.
    ordered parsed = ordered::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object() || !parsed.contains("kind") || !parsed["kind"].is_string()) continue;
    std::optional<Kind> kind = kind_from_name(parsed["kind"].get_ref<const std::string&>());
    if (!kind) continue;
    parsed.erase("kind");
    ordered fields;
    if (!map_strings(parsed, fields, [](const std::string& s) { return from_wire(s); })) continue;
    records.push_back({*kind, std::move(fields)});
  }
  return records;
}

// The pointer refers into `records` and is good only while that vector lives unchanged; null means
// no such record.
const Record* find_record(const std::vector<Record>& records, Kind kind) {
  for (const Record& r : records) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

}  // namespace zor::host::protocol
