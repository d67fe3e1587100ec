// Panics: unrecoverable failures, raised as C++ exceptions of one type.
//
// panic() first writes the report (message and source location) to
// standard error, then throws zor::Panic. Destructors are the cleanups on
// the way up; entry_point is the only catch point in the plug-in. A panic
// raised while another one unwinds (from a destructor) or under a noexcept
// function ends the process through std::terminate, i.e. an abort.
// Exceptions never cross an extern "C" boundary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zor {

struct SourceLocation {
  const char* file;
  uint32_t line;
  uint32_t column;

  // The caller's location (clang-14 has no std::source_location support,
  // so the builtins it rests on are used directly).
  static SourceLocation here(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
                             uint32_t column = __builtin_COLUMN()) {
    return {file, line, column};
  }
};

// The exception that carries a panic. Its payload is the message; catchers
// at the boundary discard it without inspecting it.
class Panic {
 public:
  Panic(std::string message, SourceLocation where) : message_(std::move(message)), where_(where) {}
  const std::string& message() const { return message_; }
  const SourceLocation& where() const { return where_; }

 private:
  std::string message_;
  SourceLocation where_;
};

// Standard messages of the runtime, named by their role.
inline constexpr std::string_view kUnexpectedErrorResult = "called unwrap on an error result";
inline constexpr std::string_view kMissingValue = "called unwrap on a missing value";
inline constexpr std::string_view kIndexOutOfRange = "index out of range";

// Reports the panic on standard error and throws Panic.
[[noreturn]] void panic(std::string message, SourceLocation where = SourceLocation::here());

// The panic for an unexpected error result: "<standard text>: <debug>".
[[noreturn]] void panic_unexpected_error(std::string_view debug_form,
                                         SourceLocation where = SourceLocation::here());

}  // namespace zor
