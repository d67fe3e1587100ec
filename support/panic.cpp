#include "support/panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace zor {
namespace {

// Runs `raise`, which panics. With no exception in flight its panic goes
// on. While one is in flight a second cannot leave the destructor that
// raises it: the panic is still reported, by the same code as every other
// (its exception is caught here at once), and then the process aborts.
template <class Raise>
[[noreturn]] void raise_in_cleanup(const Raise& raise) {
  if (std::uncaught_exceptions() == 0) raise();
  try {
    raise();
  } catch (const Panic&) {
  }
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void panic(std::string message, SourceLocation where) {
  // One write per report so that concurrent panics do not interleave lines.
  std::string report = "panicked at ";
  report += where.file;
  report += ':';
  report += std::to_string(where.line);
  report += ':';
  report += std::to_string(where.column);
  report += ":\n";
  report += message;
  report += '\n';
  std::fwrite(report.data(), 1, report.size(), stderr);
  throw Panic(std::move(message), where);
}

void panic_unexpected_error(std::string_view debug_form, SourceLocation where) {
  std::string message(kUnexpectedErrorResult);
  message += ": ";
  message += debug_form;
  panic(std::move(message), where);
}

void panic_in_cleanup(std::string message, SourceLocation where) {
  raise_in_cleanup([&] { panic(message, where); });
}

void panic_unexpected_error_in_cleanup(std::string_view debug_form, SourceLocation where) {
  raise_in_cleanup([&] { panic_unexpected_error(debug_form, where); });
}

}  // namespace zor
