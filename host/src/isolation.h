// Running pieces of work in forked child processes.
//
// Each child's standard output (line-buffered, so that complete lines
// survive a crash) and standard error go to pipes that the parent drains
// while the child runs (so a chatty child never blocks), and a third pipe
// carries the child's own records back (its `record_fd`). Whatever a child
// does — return, exit, crash — the parent gets back what was captured and
// how the child ended.
//
// run_in_children keeps up to `jobs` children running at once and serves
// all of them from the calling thread with one poll loop, so the parent
// never forks from a second thread. Call both functions from a
// single-threaded process: a child continues with only the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "gantry/src/result.h"

namespace zor::host {

struct ChildResult {
  bool timed_out = false;  // killed by the parent when its time was up
  bool exited = false;     // ended through exit/_exit: `status` holds the status
  int status = 0;          // exit status, or the number of the terminating signal
  std::string out;         // everything the child wrote to standard output
  std::string err;         // ... and to standard error
  std::string records;     // everything written to record_fd
};

// Forks; the child runs `body(record_fd)`, flushes its streams and exits
// with the returned status. An exception escaping `body` is reported on the
// child's standard error and ends it with status 70. With a time limit, a
// child still running when it is up is killed (SIGKILL).
gantry::Result<ChildResult, std::string> run_in_child(
    const std::function<int(int record_fd)>& body,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Runs body(0) .. body(count - 1), each in a child of its own as
// run_in_child does, at most `jobs` (at least 1) at a time, in index order.
// on_done(index, result) runs in the calling process as each child ends,
// in the order they end. The only error is a child that cannot be started;
// no further child is started then, and those already running are waited
// for (and handed to on_done) before the error is returned.
gantry::Result<void, std::string> run_in_children(
    size_t count, size_t jobs, const std::function<int(size_t index, int record_fd)>& body,
    std::optional<std::chrono::milliseconds> time_limit,
    const std::function<void(size_t index, ChildResult&& result)>& on_done);

// Writes all of `bytes` to `fd`, retrying on interruption. False on error.
bool write_all(int fd, const std::string& bytes);

}  // namespace zor::host
