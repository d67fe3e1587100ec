// Running pieces of work in forked child processes.
//
// Each child's standard output (line-buffered, so that complete lines
// survive a crash) and standard error go to pipes that the parent drains
// while the child runs (so a chatty child never blocks), and a third pipe
// carries the child's own records back (its `record_fd`). Whatever a child
// does — return, exit, crash — the parent gets back what was captured and
// how the child ended. Of standard output and standard error the parent
// keeps the first `output_cap` bytes each; the rest is counted and
// dropped (the last few KiB of standard output are kept apart, where a
// fuel-stop line would be). Records are kept whole.
//
// Each child leads a process group of its own, with standard input from
// /dev/null (a background group reading the terminal would be stopped).
// Processes the work starts itself belong to that group: when the child
// ends, or its time is up, the parent kills the whole group, takes what is
// left in the pipes (at most what a pipe holds) and stops reading them, so
// a process that kept a pipe open never holds the parent up. While
// children run, an interrupt, hang-up, quit or termination signal sent to
// the parent (and not ignored by it) kills their groups before it takes its
// usual effect on the parent: a terminal's Ctrl-C reaches the parent's
// group only.
//
// run_in_children keeps up to `jobs` children running at once and serves
// all of them from the calling thread with one poll loop, so the parent
// never forks from a second thread. Call both functions from a
// single-threaded process: a child continues with only the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/result.h"

namespace zor::host {

// Bytes of standard output and of standard error a parent keeps of each
// child by default.
inline constexpr size_t kDefaultOutputCap = size_t{1} << 20;
// The most children run_in_children runs at once.
inline constexpr size_t kMaxJobs = 4096;

struct ChildLimits {
  // Wall-clock limit of each child; none: no limit. A child still running
  // when it is up is killed (SIGKILL to its group).
  std::optional<std::chrono::milliseconds> time_limit;
  // Bytes kept of each of standard output and standard error.
  size_t output_cap = kDefaultOutputCap;
};

struct ChildResult {
  bool timed_out = false;  // killed by the parent when its time was up
  bool exited = false;     // ended through exit/_exit: `status` holds the status
  int status = 0;          // exit status, or the number of the terminating signal
  std::string out;         // what the child wrote to standard output, up to the cap
  std::string err;         // ... and to standard error
  uint64_t out_dropped = 0;  // bytes of standard output beyond the cap
  uint64_t err_dropped = 0;
  // When standard output was cut: its last bytes (at most 4096).
  std::string out_tail;
  std::string records;  // everything written to record_fd
};

// Forks; the child runs `body(record_fd)`, flushes its streams and exits
// with the returned status. An exception escaping `body` is reported on the
// child's standard error and ends it with status 70.
gantry::Result<ChildResult, std::string> run_in_child(const std::function<int(int record_fd)>& body,
                                                      const ChildLimits& limits = {});

// Runs body(0) .. body(count - 1), each in a child of its own as
// run_in_child does, at most `jobs` (1 to kMaxJobs) at a time, in index
// order. on_done(index, result) runs in the calling process as each child
// ends, in the order they end. The only error is a child that cannot be
// started; no further child is started then, and those already running are
// waited for (and handed to on_done) before the error is returned.
gantry::Result<void, std::string> run_in_children(
    size_t count, size_t jobs, const std::function<int(size_t index, int record_fd)>& body,
    const ChildLimits& limits, const std::function<void(size_t index, ChildResult&& result)>& on_done);

// Writes all of `bytes` to `fd`, retrying on interruption. False on error.
bool write_all(int fd, std::string_view bytes);

}  // namespace zor::host
