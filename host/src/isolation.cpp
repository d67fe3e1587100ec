#include "host/src/isolation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// How often children are asked whether they have ended when the kernel
// cannot tell (no pidfd_open): then each poll waits at most this long.
constexpr int kReapPollMs = 10;
// What is kept of the end of a cut standard output.
constexpr size_t kTailBytes = 4096;

// --- Passing termination signals on to the children's groups ---
//
// The children lead groups of their own, so a terminal's Ctrl-C (sent to
// the foreground group, the parent's) no longer reaches them: the parent
// kills their groups itself, then lets the signal take its usual effect.

constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kForwardedCount = std::size(kForwardedSignals);

// Process groups of the running children (0: a free slot), read by the
// signal handler.
std::atomic<pid_t> running_groups[kMaxJobs];
struct sigaction saved_actions[kForwardedCount];
bool forwarding = false;

void kill_running_groups() {
  for (auto& group : running_groups) {
    const pid_t g = group.load(std::memory_order_relaxed);
    if (g > 0) ::kill(-g, SIGKILL);
  }
}

void forward_signal(int signal) {
  kill_running_groups();
  // Then the signal does to the parent what it would have done.
  for (size_t i = 0; i < kForwardedCount; ++i) {
    if (kForwardedSignals[i] == signal) ::sigaction(signal, &saved_actions[i], nullptr);
  }
  ::raise(signal);
}

// Installs forward_signal for the lifetime of one run_in_children call.
class SignalForwarding {
 public:
  SignalForwarding() {
    if (forwarding) return;
    struct sigaction action {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kForwardedCount; ++i) {
      ::sigaction(kForwardedSignals[i], nullptr, &saved_actions[i]);
      // A signal the parent ignores (nohup, a background job) stays
      // ignored, for the children too.
      if (saved_actions[i].sa_handler == SIG_IGN) continue;
      ::sigaction(kForwardedSignals[i], &action, nullptr);
    }
    forwarding = installed_ = true;
  }
  ~SignalForwarding() {
    if (!installed_) return;
    restore_saved_actions();
    forwarding = false;
  }
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;

  static void restore_saved_actions() {
    for (size_t i = 0; i < kForwardedCount; ++i) ::sigaction(kForwardedSignals[i], &saved_actions[i], nullptr);
  }

 private:
  bool installed_ = false;
};

// --- Pipes and the child's side ---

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

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

[[noreturn]] void child_main(Pipe& out, Pipe& err, Pipe& rec, const std::vector<int>& inherited,
                             const std::function<int(int)>& body) {
  // The parent's forwarding of signals, and its list of groups, are the
  // parent's.
  if (forwarding) SignalForwarding::restore_saved_actions();
  forwarding = false;
  for (auto& group : running_groups) group.store(0, std::memory_order_relaxed);
  ::setpgid(0, 0);
  // The descriptors of the other children came along with the fork.
  for (int fd : inherited) ::close(fd);
  close_fd(out.read);
  close_fd(err.read);
  close_fd(rec.read);
  const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_input < 0 || dup2(null_input, STDIN_FILENO) < 0) _exit(71);
  ::close(null_input);
  // dup2 clears close-on-exec on the new descriptors 0, 1 and 2.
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

// --- The parent's side ---

// What the parent keeps of one of a child's streams.
struct Capture {
  int fd = -1;  // the read end; -1 once closed
  size_t cap = SIZE_MAX;
  std::string kept;
  uint64_t dropped = 0;
  std::string tail;
  bool keep_tail = false;

  void take(const char* data, size_t n) {
    const size_t room = kept.size() < cap ? cap - kept.size() : 0;
    const size_t now = std::min(room, n);
    kept.append(data, now);
    if (now == n) return;
    dropped += n - now;
    if (!keep_tail) return;
    tail.append(data + now, n - now);
    if (tail.size() > 2 * kTailBytes) tail.erase(0, tail.size() - kTailBytes);
  }
};

// One running child as the parent sees it.
struct Child {
  size_t index = 0;
  pid_t pid = -1;
  int pidfd = -1;     // readable once the child has ended; -1: none
  size_t slot = 0;    // its entry in running_groups
  Capture streams[3];  // standard output, standard error, records
  std::optional<Clock::time_point> deadline;
  ChildResult result;
};

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it never became a group of its own
}

void read_once(Capture& s, char* buffer, size_t size) {
  const ssize_t got = ::read(s.fd, buffer, size);
  if (got > 0) {
    s.take(buffer, static_cast<size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    close_fd(s.fd);
  }
}

// Takes what is left in a pipe of a child that has ended, and closes it.
// The pipe holds at most its capacity of what the child wrote; anything
// beyond came from a process of the child's group after the child ended,
// and is not waited for.
void final_drain(Capture& s, char* buffer, size_t size) {
  if (s.fd < 0) return;
  const int capacity = ::fcntl(s.fd, F_GETPIPE_SZ);
  size_t left = capacity > 0 ? static_cast<size_t>(capacity) : size_t{1} << 20;
  while (left > 0) {
    const ssize_t got = ::read(s.fd, buffer, std::min(size, left));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    s.take(buffer, static_cast<size_t>(got));
    left -= std::min(left, static_cast<size_t>(got));
  }
  close_fd(s.fd);
}

// True once the child has ended; it stays a zombie (its process ID, and so
// its group's, stays taken) until reap().
bool has_ended(const Child& c) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r == 0 && info.si_pid == c.pid;
}

gantry::Result<void, std::string> reap(Child& c) {
  int wstatus = 0;
  pid_t got;
  do {
    got = waitpid(c.pid, &wstatus, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return gantry::Err{fmt::format("cannot wait for the run process: {}", std::strerror(errno))};
  if (WIFEXITED(wstatus)) {
    c.result.exited = true;
    c.result.status = WEXITSTATUS(wstatus);
  } else {
    c.result.status = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  }
  return {};
}

gantry::Result<std::unique_ptr<Child>, std::string> start_child(size_t index, const std::function<int(int)>& body,
                                                                const ChildLimits& limits,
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
  // Also here, so that the group exists before the parent may kill it
  // (fails harmlessly once the child has exec'd another program).
  ::setpgid(pid, pid);

  close_fd(out.write);
  close_fd(err.write);
  close_fd(rec.write);
  auto child = std::make_unique<Child>();
  child->index = index;
  child->pid = pid;
  child->pidfd = open_pidfd(pid);
  int* reads[3] = {&out.read, &err.read, &rec.read};
  for (int which = 0; which < 3; ++which) {
    Capture& s = child->streams[which];
    s.fd = *reads[which];
    ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    s.cap = which < 2 ? limits.output_cap : SIZE_MAX;
  }
  child->streams[0].keep_tail = true;
  if (limits.time_limit) child->deadline = Clock::now() + *limits.time_limit;
  return child;
}

bool claim_slot(Child& c) {
  for (size_t i = 0; i < kMaxJobs; ++i) {
    pid_t expected = 0;
    if (running_groups[i].compare_exchange_strong(expected, c.pid)) {
      c.slot = i;
      return true;
    }
  }
  return false;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

gantry::Result<void, std::string> run_in_children(size_t count, size_t jobs,
                                                  const std::function<int(size_t, int)>& body,
                                                  const ChildLimits& limits,
                                                  const std::function<void(size_t, ChildResult&&)>& on_done) {
  jobs = std::clamp<size_t>(jobs, 1, kMaxJobs);
  SignalForwarding forwarding_while_running;
  std::vector<std::unique_ptr<Child>> running;
  std::optional<std::string> failure;
  size_t next = 0;
  std::vector<char> buffer(65536);
  while (true) {
    while (!failure && next < count && running.size() < jobs) {
      std::vector<int> inherited;
      for (const auto& c : running) {
        if (c->pidfd >= 0) inherited.push_back(c->pidfd);
        for (const Capture& s : c->streams) {
          if (s.fd >= 0) inherited.push_back(s.fd);
        }
      }
      const size_t index = next;
      auto started = start_child(index, [&](int fd) { return body(index, fd); }, limits, inherited);
      if (!started) {
        failure = started.error();
        break;
      }
      Child& c = *started.value();
      // At most kMaxJobs run, so a slot is always free.
      (void)claim_slot(c);
      running.push_back(std::move(started).value());
      ++next;
    }
    if (running.empty()) break;

    // Time limits, and children whose ending only a periodic look shows.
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
          kill_group(c->pid);
          c->result.timed_out = true;
        } else {
          shorten(left);
        }
      }
      if (c->pidfd < 0) shorten(kReapPollMs);
    }

    std::vector<pollfd> fds;
    std::vector<Capture*> owners;
    for (auto& c : running) {
      for (Capture& s : c->streams) {
        if (s.fd < 0) continue;
        fds.push_back({s.fd, POLLIN, 0});
        owners.push_back(&s);
      }
      if (c->pidfd >= 0) {
        fds.push_back({c->pidfd, POLLIN, 0});
        owners.push_back(nullptr);
      }
    }
    int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno != EINTR) {
      failure = fmt::format("cannot watch the run processes: {}", std::strerror(errno));
      for (auto& c : running) kill_group(c->pid);
    }
    for (size_t k = 0; ready > 0 && k < fds.size(); ++k) {
      if (fds[k].revents == 0 || owners[k] == nullptr) continue;
      read_once(*owners[k], buffer.data(), buffer.size());
    }

    for (auto it = running.begin(); it != running.end();) {
      Child& c = **it;
      if (!has_ended(c)) {
        ++it;
        continue;
      }
      // What the child started goes with it; what it wrote is in the pipes.
      kill_group(c.pid);
      for (Capture& s : c.streams) final_drain(s, buffer.data(), buffer.size());
      auto reaped = reap(c);
      running_groups[c.slot].store(0, std::memory_order_relaxed);
      close_fd(c.pidfd);
      if (!reaped) {
        if (!failure) failure = reaped.error();
      } else {
        ChildResult& r = c.result;
        r.out = std::move(c.streams[0].kept);
        r.out_dropped = c.streams[0].dropped;
        if (r.out_dropped > 0) {
          std::string& tail = c.streams[0].tail;
          r.out_tail = tail.size() > kTailBytes ? tail.substr(tail.size() - kTailBytes) : std::move(tail);
        }
        r.err = std::move(c.streams[1].kept);
        r.err_dropped = c.streams[1].dropped;
        r.records = std::move(c.streams[2].kept);
        on_done(c.index, std::move(r));
      }
      it = running.erase(it);
    }
  }
  if (failure) return gantry::Err{*failure};
  return {};
}

gantry::Result<ChildResult, std::string> run_in_child(const std::function<int(int)>& body,
                                                      const ChildLimits& limits) {
  std::optional<ChildResult> result;
  auto ran = run_in_children(
      1, 1, [&](size_t, int fd) { return body(fd); }, limits,
      [&](size_t, ChildResult&& r) { result = std::move(r); });
  if (!ran) return gantry::Err{ran.error()};
  return std::move(*result);
}

}  // namespace zor::host
