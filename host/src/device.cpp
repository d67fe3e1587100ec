/*
 * Makes the dynamic loader find the libcuda that belongs to the chosen device, and picks the
 * kernel module file to go with it. The loader takes LD_LIBRARY_PATH from the environment at
 * program start, so prepare_device_loader_path changes the variable and executes the program again
 * when loader_path_for says the current value does not fit. A marker in the environment tells the
 * new process that it is the restarted one; take_restart_marker must run before
 * prepare_device_loader_path so that a second restart is refused.
 */
#include "host/src/device.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace zor::host {

namespace {

namespace fs = std::filesystem;

// Set for the restarted process only; take_restart_marker reads and
// removes it.
constexpr const char* kRestartMarker = "ZOR_DEVICE_RESTARTED";
// Written by take_restart_marker and read by prepare_device_loader_path, without a lock.
bool restarted = false;

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// A loader-path entry as a comparable path: links resolved where they
// exist, "." and ".." folded otherwise.
std::string comparable(const std::string& entry) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(entry), ec);
  if (ec) p = fs::path(entry).lexically_normal();
  // Trailing slashes go so that "/a/" and "/a" compare equal; a lone "/" stays.
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Empty entries are kept, since the loader gives them a meaning (the current directory): "a::b"
// gives "a", "" and "b".
std::vector<std::string> split_path(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    out.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

gantry::Result<Device, std::string> parse_device(std::string_view text) {
  if (text == "sim") return Device::kSim;
  if (text == "cuda") return Device::kCuda;
  return gantry::Err{fmt::format(
      "invalid value \"{}\" for --device: expected sim (the simulated device) or cuda (the NVIDIA driver)", text)};
}

const char* device_name(Device device) { return device == Device::kSim ? "sim" : "cuda"; }

// With the program at /opt/zor/bin/zor this is /opt/zor/lib/simdevice.
std::string simdevice_dir() { return (executable_dir().parent_path() / "lib" / "simdevice").string(); }

// None means the current path already fits; an empty text means that nothing is left and the
// variable should go.
std::optional<std::string> loader_path_for(Device device, const char* current, const std::string& simdir) {
  const std::string target = comparable(simdir);
  const bool has_path = current != nullptr && current[0] != '\0';
  std::vector<std::string> entries = has_path ? split_path(current) : std::vector<std::string>();
  auto names_simdir = [&](const std::string& e) { return !e.empty() && comparable(e) == target; };
  if (device == Device::kSim) {
    // Being somewhere in the path is not enough: the loader takes the first match, so another
    // libcuda.so could come before it.
    if (!entries.empty() && names_simdir(entries.front())) return std::nullopt;
    return has_path ? simdir + ":" + current : simdir;
  }
  std::string kept;
  bool removed = false;
  bool first = true;
  for (const std::string& e : entries) {
    if (names_simdir(e)) {
      removed = true;
      continue;
    }
    // A flag rather than a test for empty `kept`, so that a leading empty entry survives:
    // ":/sim:/a" without /sim becomes ":/a".
    if (!first) kept += ':';
    kept += e;
    first = false;
  }
  if (!removed) return std::nullopt;
  return kept;
}

// Removing the marker keeps it from processes started later, which would otherwise take themselves
// for restarted ones.
void take_restart_marker() {
  restarted = std::getenv(kRestartMarker) != nullptr;
  ::unsetenv(kRestartMarker);
}

// On a successful restart this does not return. Success therefore means that the running process
// already has a fitting path.
gantry::Result<void, std::string> prepare_device_loader_path(Device device, char** argv) {
  const std::string simdir = simdevice_dir();
  if (device == Device::kSim && !file_exists(simdir + "/libcuda.so")) {
    return gantry::Err{fmt::format(
        "the simulated device is not installed: there is no {}/libcuda.so (--device cuda uses the NVIDIA driver)",
        simdir)};
  }
  std::optional<std::string> wanted = loader_path_for(device, std::getenv("LD_LIBRARY_PATH"), simdir);
  if (!wanted) return {};
  // Without this stop, a path that still does not fit would restart the program endlessly.
  if (restarted) {
    return gantry::Err{fmt::format("the loader path LD_LIBRARY_PATH still does not fit --device {} after a restart",
                                   device_name(device))};
  }
  if (wanted->empty()) {
    ::unsetenv("LD_LIBRARY_PATH");
  } else {
    ::setenv("LD_LIBRARY_PATH", wanted->c_str(), 1);
  }
  ::setenv(kRestartMarker, "1", 1);
  // execv discards the process's memory, and with it any output still held in stdio buffers.
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv);
  // Saved at once, because the calls that follow may change errno.
  const int why = errno;
  ::unsetenv(kRestartMarker);
  return gantry::Err{fmt::format(
      "cannot restart zor with the loader path --device {} needs: {} (set LD_LIBRARY_PATH={} yourself)",
      device_name(device), std::strerror(why), wanted->empty() ? "\"\"" : *wanted)};
}

// For cuda, "kernels.so" becomes "kernels.ptx"; a name without the .so ending is left alone.
std::string default_module_for(Device device, const std::string& default_module) {
  if (device == Device::kSim || !ends_with(default_module, ".so")) return default_module;
  return default_module.substr(0, default_module.size() - 3) + ".ptx";
}

// An explicit override wins and is not checked for existence. Next comes a module beside the
// plug-in: for "p/a.so" that is "p/a.kernels.so" on sim and "p/a.kernels.ptx" on cuda. The default
// is the last choice.
std::string choose_module_path(Device device, std::string_view plugin_path, const std::optional<std::string>& override,
                               const std::string& default_module) {
  if (override) return *override;
  std::string stem(plugin_path);
  if (ends_with(stem, ".so")) stem.resize(stem.size() - 3);
  std::string own = stem + (device == Device::kSim ? ".kernels.so" : ".kernels.ptx");
  // An empty plug-in path would otherwise match a file named just ".kernels.so" or ".kernels.ptx"
  // in the working directory.
  if (!plugin_path.empty() && file_exists(own)) return own;
  return default_module_for(device, default_module);
}

}  // namespace zor::host
