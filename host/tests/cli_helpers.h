// Running the zor command in tests: its exit status and its two outputs.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/src/isolation.h"

namespace zor::host::cli {

using nlohmann::json;

struct Command {
  int status = -1;
  std::string out;
  std::string err;
};

// In cross builds the programs of the build run under an emulator, whose
// command line the test environment gives (words separated by spaces).
inline std::vector<std::string> emulator_prefix() {
  std::vector<std::string> words;
  const char* line = std::getenv("ZOR_TEST_EMULATOR");
  if (line == nullptr) return words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Runs zor with `args`; its output is kept up to 64 MiB of each stream.
inline Command zor(std::vector<std::string> args) {
  args.insert(args.begin(), ZOR_EXECUTABLE);
  std::vector<std::string> prefix = emulator_prefix();
  args.insert(args.begin(), prefix.begin(), prefix.end());
  auto child = run_in_child(
      [&](int) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::perror("execvp");
        return 127;
      },
      ChildLimits{std::nullopt, size_t{64} << 20});
  EXPECT_TRUE(child.ok());
  Command c;
  if (!child.ok()) return c;
  EXPECT_TRUE(child.value().exited) << "zor was killed by signal " << child.value().status;
  c.status = child.value().status;
  c.out = child.value().out;
  c.err = child.value().err;
  return c;
}

inline std::string describe(const Command& c) {
  return "status " + std::to_string(c.status) + "\nstdout:\n" + c.out + "\nstderr:\n" + c.err;
}

inline json run_json(std::vector<std::string> args) {
  args.insert(args.begin(), "run");
  args.push_back("--json");
  Command c = zor(args);
  EXPECT_EQ(c.status, 0) << describe(c);
  json j = json::parse(c.out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << describe(c);
  return j;
}

inline bool exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

// Runs zor with `dir` alone on the loader path.
inline Command zor_with_loader_path(const std::string& dir, std::vector<std::string> args) {
  const char* saved = std::getenv("LD_LIBRARY_PATH");
  const std::string saved_path = saved != nullptr ? saved : "";
  ::setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
  Command c = zor(std::move(args));
  if (saved != nullptr) {
    ::setenv("LD_LIBRARY_PATH", saved_path.c_str(), 1);
  } else {
    ::unsetenv("LD_LIBRARY_PATH");
  }
  return c;
}

// Runs zor with no loader path at all.
inline Command zor_without_loader_path(std::vector<std::string> args) {
  const char* saved = std::getenv("LD_LIBRARY_PATH");
  const std::string saved_path = saved != nullptr ? saved : "";
  ::unsetenv("LD_LIBRARY_PATH");
  Command c = zor(std::move(args));
  if (saved != nullptr) ::setenv("LD_LIBRARY_PATH", saved_path.c_str(), 1);
  return c;
}

}  // namespace zor::host::cli
