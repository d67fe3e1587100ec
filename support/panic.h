// Panics: unrecoverable failures, raised as C++ exceptions of one type.
//
// panic() first writes the report (message and source location) to
// standard error, then throws zor::Panic. Destructors are the cleanups on
// the way up; entry_point is the only catch point in the plug-in. A panic
// under a noexcept function ends the process through std::terminate, i.e.
// an abort. Exceptions never cross an extern "C" boundary.
//
// Releases that can fail (a library handle whose destroy call fails, say)
// panic from destructors declared noexcept(false), through
// panic_in_cleanup(): with no exception in flight it is panic(), so the
// panic unwinds like any other; raised while the cleanups of another panic
// (or of any exception) run, it writes its report and aborts the process,
// since a second exception cannot leave a destructor during unwinding.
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

// For releases in destructors: panic() when no exception is in flight
// (std::uncaught_exceptions() == 0); otherwise the report, then abort.
[[noreturn]] void panic_in_cleanup(std::string message, SourceLocation where = SourceLocation::here());
[[noreturn]] void panic_unexpected_error_in_cleanup(std::string_view debug_form,
                                                    SourceLocation where = SourceLocation::here());

}  // namespace zor
