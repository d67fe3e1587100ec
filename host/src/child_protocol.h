// The records a child process of zor sends back to its parent over the
// record pipe, and how they are written and read: one vocabulary for the
// run, help, generate and evaluate children.
//
// A record is one line of JSON: an object whose first member "kind" names
// it (Kind), followed by the kind's fields. Texts in records are bytes —
// paths, error texts, plug-in output — and need not be UTF-8. Before a
// record is written, every string in it (keys and values, at any depth) is
// read as Latin-1: each byte becomes the code point of the same number,
// and the line is written with ensure_ascii, so a byte of 0x80 or above
// appears as \u00XX. The line is pure ASCII, writing it cannot fail on any
// text, and reading maps each code point back to its byte, giving exactly
// the bytes that were sent. This form stays between a child and zor;
// reports have their own (shown_text.h).
//
// Thread-safety: a Sender may be used from several threads (each record is
// one write of one whole line, under a lock). read_records is a pure
// function.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zor::host::protocol {

enum class Kind {
  kHostError,   // {message}: the host's own work failed; the child ends
  kLoaded,      // {fuel_budget}: the plug-in is loaded
  kPhase,       // {phase, round}: the run enters a phase (RunPhase)
  kInstance,    // {instance}: the generated instance's description
  kRound,       // the fields of records.h's round_to_json
  kSolution,    // {text}: the text form of the round's scored solution
  kEvaluation,  // scoring.h's evaluation fields and {instance}
  kEscaped,     // an exception left entry_point; the child ends
  kDone,        // the child's work is complete
};

// "host_error", "loaded", ... as written in the "kind" member.
const char* kind_name(Kind kind);

// Where a run was when it ended: each phase starts with a kPhase record.
enum class RunPhase {
  kLoading,       // loading the plug-in
  kPreparingGpu,  // context, stream and kernel module
  kGenerating,    // generating the instance
  kCalling,       // a round of entry_point calls
  kScoring,       // scoring a round's last solution
};

// "loading", "preparing_gpu", "generating", "calling", "scoring".
const char* phase_key(RunPhase phase);
// "loading the plug-in", "preparing the GPU objects", ...
const char* phase_text(RunPhase phase);
std::optional<RunPhase> phase_from_key(std::string_view key);

struct Record {
  Kind kind;
  // The record's members without "kind", texts as the bytes sent.
  nlohmann::ordered_json fields;
};

// Writes records to the record pipe `fd` of a child.
class Sender {
 public:
  explicit Sender(int fd) : fd_(fd) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sends one record; `fields` must be an object (or null for none).
  // Never throws; false when the record could not be written.
  bool send(Kind kind, const nlohmann::ordered_json& fields = nullptr) noexcept;
  bool host_error(std::string_view message) noexcept;
  // A kPhase record; `round` counts from 1 (0: not in a round).
  bool phase(RunPhase phase, uint32_t round = 0) noexcept;

 private:
  int fd_;
  std::mutex lock_;
};

// The records in `bytes` (everything a child wrote to its record pipe), in
// order. Lines that are no record — a torn last line of a killed child, an
// unknown kind — are skipped.
std::vector<Record> read_records(std::string_view bytes);

// The first record of `kind`, or none.
const Record* find_record(const std::vector<Record>& records, Kind kind);

// The record form of one text (bytes as Latin-1 code points in UTF-8), and
// back; from_wire gives none for a code point above U+00FF.
std::string to_wire(std::string_view bytes);
std::optional<std::string> from_wire(std::string_view text);

}  // namespace zor::host::protocol
