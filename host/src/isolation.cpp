#include "host/src/isolation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include <fmt/format.h>

namespace zor::host {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

bool open_pipe(Pipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

[[noreturn]] void child_main(Pipe& out, Pipe& err, Pipe& rec,
                             const std::function<int(int)>& body) {
  close_fd(out.read);
  close_fd(err.read);
  close_fd(rec.read);
  // dup2 clears close-on-exec on the new descriptors 1 and 2.
  if (dup2(out.write, STDOUT_FILENO) < 0 || dup2(err.write, STDERR_FILENO) < 0) _exit(71);
  close_fd(out.write);
  close_fd(err.write);
  // Standard output is a pipe now, which stdio would buffer fully: line
  // buffering keeps what was written before a crash, a kill or an abort.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int status = 70;
  try {
    status = body(rec.write);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zor: unexpected failure in the run process: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "zor: unexpected failure in the run process\n");
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // _exit: the parent's exit handlers and static destructors are the
  // parent's business, not the child's.
  _exit(status);
}

}  // namespace

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

gantry::Result<ChildResult, std::string> run_in_child(const std::function<int(int)>& body,
                                                      std::optional<std::chrono::milliseconds> time_limit) {
  Pipe out, err, rec;
  if (!open_pipe(out) || !open_pipe(err) || !open_pipe(rec)) {
    std::string why = std::strerror(errno);
    for (int* fd : {&out.read, &out.write, &err.read, &err.write, &rec.read, &rec.write}) close_fd(*fd);
    return gantry::Err{fmt::format("cannot create pipes for the run process: {}", why)};
  }
  // Buffered output written before the fork would otherwise be written twice.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    std::string why = std::strerror(errno);
    for (int* fd : {&out.read, &out.write, &err.read, &err.write, &rec.read, &rec.write}) close_fd(*fd);
    return gantry::Err{fmt::format("cannot start the run process: {}", why)};
  }
  if (pid == 0) child_main(out, err, rec, body);

  close_fd(out.write);
  close_fd(err.write);
  close_fd(rec.write);
  ChildResult result;
  struct Source {
    int fd;
    std::string* sink;
  };
  Source sources[3] = {{out.read, &result.out}, {err.read, &result.err}, {rec.read, &result.records}};
  int open_count = 3;
  char buffer[65536];
  using Clock = std::chrono::steady_clock;
  const auto deadline = time_limit ? std::optional(Clock::now() + *time_limit) : std::nullopt;
  while (open_count > 0) {
    int wait_ms = -1;
    if (deadline && !result.timed_out) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        // Its pipes close when it dies; draining continues until then.
        ::kill(pid, SIGKILL);
        result.timed_out = true;
      } else {
        wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
    }
    pollfd fds[3];
    int map[3];
    int n = 0;
    for (int i = 0; i < 3; ++i) {
      if (sources[i].fd < 0) continue;
      fds[n] = {sources[i].fd, POLLIN, 0};
      map[n++] = i;
    }
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;  // time is up: checked at the top
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      Source& s = sources[map[k]];
      ssize_t got = ::read(s.fd, buffer, sizeof buffer);
      if (got > 0) {
        s.sink->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(s.fd);
        --open_count;
      }
    }
  }
  for (auto& s : sources) close_fd(s.fd);

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return gantry::Err{fmt::format("cannot wait for the run process: {}", std::strerror(errno))};
  }
  if (WIFEXITED(wstatus)) {
    result.exited = true;
    result.status = WEXITSTATUS(wstatus);
  } else {
    result.status = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  }
  return result;
}

}  // namespace zor::host
