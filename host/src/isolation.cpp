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
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace zor::host {

namespace {

using Clock = std::chrono::steady_clock;

// How often a child whose pipes are all closed is asked whether it has
// ended yet (it normally has, or is about to).
constexpr int kReapPollMs = 1;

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

[[noreturn]] void child_main(Pipe& out, Pipe& err, Pipe& rec, const std::vector<int>& inherited,
                             const std::function<int(int)>& body) {
  // The read ends of the other children's pipes came along with the fork.
  for (int fd : inherited) ::close(fd);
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

// One running child as the parent sees it.
struct Child {
  size_t index = 0;
  pid_t pid = -1;
  // Read ends of standard output, standard error and the records; -1 once
  // the child closed its end.
  int fds[3] = {-1, -1, -1};
  std::optional<Clock::time_point> deadline;
  ChildResult result;

  std::string* sink(int which) {
    return which == 0 ? &result.out : which == 1 ? &result.err : &result.records;
  }
  bool drained() const { return fds[0] < 0 && fds[1] < 0 && fds[2] < 0; }
};

gantry::Result<std::unique_ptr<Child>, std::string> start_child(size_t index, const std::function<int(int)>& body,
                                                                std::optional<std::chrono::milliseconds> time_limit,
                                                                const std::vector<int>& inherited) {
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
  if (pid == 0) child_main(out, err, rec, inherited, body);

  close_fd(out.write);
  close_fd(err.write);
  close_fd(rec.write);
  auto child = std::make_unique<Child>();
  child->index = index;
  child->pid = pid;
  child->fds[0] = out.read;
  child->fds[1] = err.read;
  child->fds[2] = rec.read;
  if (time_limit) child->deadline = Clock::now() + *time_limit;
  return child;
}

// Takes the child's ending if it has ended. Errors: waitpid failed.
gantry::Result<bool, std::string> try_reap(Child& c) {
  int wstatus = 0;
  pid_t got;
  do {
    got = waitpid(c.pid, &wstatus, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return gantry::Err{fmt::format("cannot wait for the run process: {}", std::strerror(errno))};
  if (got == 0) return false;
  if (WIFEXITED(wstatus)) {
    c.result.exited = true;
    c.result.status = WEXITSTATUS(wstatus);
  } else {
    c.result.status = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  }
  return true;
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

gantry::Result<void, std::string> run_in_children(
    size_t count, size_t jobs, const std::function<int(size_t, int)>& body,
    std::optional<std::chrono::milliseconds> time_limit,
    const std::function<void(size_t, ChildResult&&)>& on_done) {
  jobs = std::max<size_t>(jobs, 1);
  std::vector<std::unique_ptr<Child>> running;
  std::optional<std::string> failure;
  size_t next = 0;
  char buffer[65536];
  while (true) {
    while (!failure && next < count && running.size() < jobs) {
      std::vector<int> inherited;
      for (const auto& c : running) {
        for (int fd : c->fds) {
          if (fd >= 0) inherited.push_back(fd);
        }
      }
      const size_t index = next;
      auto started = start_child(index, [&](int fd) { return body(index, fd); }, time_limit, inherited);
      if (!started) {
        failure = started.error();
        break;
      }
      running.push_back(std::move(started).value());
      ++next;
    }
    if (running.empty()) break;

    // Time limits, and children that closed their pipes but have not been
    // seen to end yet.
    int wait_ms = -1;
    auto shorten = [&](long long ms) {
      int clamped = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
      wait_ms = wait_ms < 0 ? clamped : std::min(wait_ms, clamped);
    };
    const auto now = Clock::now();
    for (auto& c : running) {
      if (c->deadline && !c->result.timed_out) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*c->deadline - now).count();
        if (left <= 0) {
          // Its pipes close when it dies; draining continues until then.
          ::kill(c->pid, SIGKILL);
          c->result.timed_out = true;
        } else {
          shorten(left);
        }
      }
      if (c->drained()) shorten(kReapPollMs);
    }

    std::vector<pollfd> fds;
    std::vector<std::pair<Child*, int>> owners;
    for (auto& c : running) {
      for (int which = 0; which < 3; ++which) {
        if (c->fds[which] < 0) continue;
        fds.push_back({c->fds[which], POLLIN, 0});
        owners.emplace_back(c.get(), which);
      }
    }
    int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno != EINTR) {
      failure = fmt::format("cannot watch the run processes: {}", std::strerror(errno));
      for (auto& c : running) {
        ::kill(c->pid, SIGKILL);
        for (int& fd : c->fds) close_fd(fd);
      }
    }
    for (size_t k = 0; ready > 0 && k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      auto [c, which] = owners[k];
      ssize_t got = ::read(c->fds[which], buffer, sizeof buffer);
      if (got > 0) {
        c->sink(which)->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(c->fds[which]);
      }
    }

    for (auto it = running.begin(); it != running.end();) {
      Child& c = **it;
      if (!c.drained()) {
        ++it;
        continue;
      }
      auto ended = try_reap(c);
      if (ended && !ended.value()) {
        ++it;
        continue;
      }
      if (!ended) {
        if (!failure) failure = ended.error();
      } else {
        on_done(c.index, std::move(c.result));
      }
      it = running.erase(it);
    }
  }
  if (failure) return gantry::Err{*failure};
  return {};
}

gantry::Result<ChildResult, std::string> run_in_child(const std::function<int(int)>& body,
                                                      std::optional<std::chrono::milliseconds> time_limit) {
  std::optional<ChildResult> result;
  auto ran = run_in_children(
      1, 1, [&](size_t, int fd) { return body(fd); }, time_limit,
      [&](size_t, ChildResult&& r) { result = std::move(r); });
  if (!ran) return gantry::Err{ran.error()};
  return std::move(*result);
}

}  // namespace zor::host
