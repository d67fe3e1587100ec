#include "host/src/hyperparameters.h"

#include <cerrno>
#include <cstring>
#include <cstdio>

#include <fmt/format.h>

namespace zor::host {

namespace {
// Where an empty text points: never read (length 0) and never freed
// (capacity 0), but not null.
uint8_t kEmptyText[1] = {0};
}  // namespace

abi::HyperparameterText make_hyperparameter_record(const std::optional<std::string>& text) {
  if (!text) return {abi::kNoHyperparameters, nullptr, 0};
  if (text->empty()) return {0, kEmptyText, 0};
  auto* buffer = static_cast<uint8_t*>(host_alloc(text->size(), 1));
  if (buffer == nullptr) host_alloc_error(text->size(), 1);
  std::memcpy(buffer, text->data(), text->size());
  return {text->size(), buffer, text->size()};
}

void discard_hyperparameter_record(abi::HyperparameterText& record) {
  if (record.capacity != abi::kNoHyperparameters && record.capacity != 0) {
    host_dealloc(record.data, record.capacity, 1);
  }
  record = {abi::kNoHyperparameters, nullptr, 0};
}

gantry::Result<std::string, std::string> resolve_hyperparameter_argument(std::string_view argument) {
  if (argument.empty() || argument.front() != '@') return std::string(argument);
  std::string path(argument.substr(1));
  if (path.empty()) return gantry::Err{std::string("--hyperparameters @FILE: no file name after @")};
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return gantry::Err{fmt::format("cannot read hyperparameters from {}: {}", path, std::strerror(errno))};
  }
  std::string text;
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  int read_errno = errno;
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    return gantry::Err{fmt::format("cannot read hyperparameters from {}: {}", path, std::strerror(read_errno))};
  }
  return text;
}

}  // namespace zor::host
