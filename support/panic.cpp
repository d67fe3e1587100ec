#include "support/panic.h"

#include <cstdio>

namespace zor {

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

}  // namespace zor
