#include "host/src/bounded_read.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace zor::host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = size_t{1} << 20;

ReadError system_error(int error_number) {
  return {ReadFailure::kSystem, error_number, std::strerror(error_number)};
}

ReadError too_large(uint64_t max_bytes) {
  return {ReadFailure::kTooLarge, 0, fmt::format("it holds more than {} bytes", max_bytes)};
}

std::string seconds_text(std::chrono::milliseconds ms) {
  return ms.count() % 1000 == 0 ? fmt::format("{} s", ms.count() / 1000) : fmt::format("{} ms", ms.count());
}

// Closes the descriptor when the read is over, however it ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

gantry::Result<std::string, ReadError> read_bounded(const std::string& path, const ReadLimits& limits) {
  const std::optional<Clock::time_point> deadline =
      limits.time_limit ? std::optional<Clock::time_point>(Clock::now() + *limits.time_limit) : std::nullopt;
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return gantry::Err{system_error(errno)};

  struct stat st;
  if (::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limits.max_bytes) {
    return gantry::Err{too_large(limits.max_bytes)};
  }
  // The bytes go into chunks of fixed size and are joined at the end, one
  // chunk at a time: the read holds about as much memory as it has read,
  // never twice that (as a growing string's reallocations would).
  std::vector<std::string> chunks;
  uint64_t total = 0;
  while (true) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        return gantry::Err{ReadError{ReadFailure::kTimedOut, 0,
                                     fmt::format("it did not end within {}", seconds_text(*limits.time_limit))}};
      }
      wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd p{file.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return gantry::Err{system_error(errno)};
    }
    if (ready == 0) continue;  // the deadline check above ends it
    if (chunks.empty() || chunks.back().size() == kChunk) {
      chunks.emplace_back();
      chunks.back().reserve(kChunk);
    }
    std::string& chunk = chunks.back();
    // One byte beyond the cap is enough to know it is passed.
    const uint64_t room = limits.max_bytes - std::min(limits.max_bytes, total) + 1;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk - chunk.size(), room));
    const size_t had = chunk.size();
    chunk.resize(had + want);
    const ssize_t got = ::read(file.fd, chunk.data() + had, want);
    chunk.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return gantry::Err{system_error(errno)};
    }
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    if (total > limits.max_bytes) return gantry::Err{too_large(limits.max_bytes)};
  }
  std::string text;
  text.reserve(static_cast<size_t>(total));
  for (std::string& chunk : chunks) {
    text += chunk;
    std::string().swap(chunk);
  }
  return text;
}

}  // namespace zor::host
