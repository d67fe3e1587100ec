#include "support/panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace zor {
namespace {

void write_report(const std::string& message, SourceLocation where) {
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
}

std::string unexpected_error_message(std::string_view debug_form) {
  std::string message(kUnexpectedErrorResult);
  message += ": ";
  message += debug_form;
  return message;
}

}  // namespace

void panic(std::string message, SourceLocation where) {
  write_report(message, where);
  throw Panic(std::move(message), where);
}

void panic_unexpected_error(std::string_view debug_form, SourceLocation where) {
  panic(unexpected_error_message(debug_form), where);
}

void panic_in_cleanup(std::string message, SourceLocation where) {
  if (std::uncaught_exceptions() == 0) panic(std::move(message), where);
  write_report(message, where);
  std::fflush(stderr);
  std::abort();
}

void panic_unexpected_error_in_cleanup(std::string_view debug_form, SourceLocation where) {
  panic_in_cleanup(unexpected_error_message(debug_form), where);
}

}  // namespace zor
