// Reading a file named on the command line (@FILE) with a size cap and a
// time limit, whatever the file is.
//
// The name may be a regular file, but also a FIFO, a device, a terminal or
// /dev/fd/N of a process substitution. The file is opened with O_NONBLOCK
// — opening a FIFO then returns at once even when no writer has come yet —
// and read only when poll says it is readable, with poll's wait bounded by
// the time that is left. So a FIFO without a writer, or one whose writer
// stalls, fails when the time is up instead of hanging zor, and /dev/zero
// or an endless writer fails as soon as the cap is passed, having read at
// most max_bytes + 1 bytes (and held about as much memory). A regular file
// larger than the cap is
// refused from its size, before anything is read. Without a time limit the
// read waits as long as the file takes, as the run itself would.
//
// The read happens in zor's own process, before any run process starts:
// what a batch reads once serves all its runs.
// Thread-safe (no shared state).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/result.h"

namespace zor::host {

struct ReadLimits {
  // More bytes than this is an error.
  uint64_t max_bytes = 0;
  // The whole read, from opening to the end of the file; none: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
};

enum class ReadFailure {
  kSystem,    // open, poll or read failed: error_number says why
  kTooLarge,  // more than max_bytes
  kTimedOut,  // the end of the file did not come within the time limit
};

struct ReadError {
  ReadFailure failure = ReadFailure::kSystem;
  int error_number = 0;
  // What the failure was, in a few words: the system's text, "it holds
  // more than N bytes", "it did not end within N s".
  std::string reason;
};

// The bytes of the file at `path`, exactly as they are.
gantry::Result<std::string, ReadError> read_bounded(const std::string& path, const ReadLimits& limits);

}  // namespace zor::host
