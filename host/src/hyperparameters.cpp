/*
 * Turns the command-line hyperparameter argument into text and packs a text into the record for
 * one plug-in call. resolve_hyperparameter_argument yields the text, make_hyperparameter_record
 * copies it into a new buffer, and discard_hyperparameter_record frees that buffer if no call took
 * it over.
 */
#include "host/src/hyperparameters.h"

#include <cstring>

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
  // Capacity equals length and is the size the buffer is later freed with: a 5-byte text gives {5,
  // buffer, 5}.
  return {text->size(), buffer, text->size()};
}

void discard_hyperparameter_record(abi::HyperparameterText& record) {
  if (record.capacity != abi::kNoHyperparameters && record.capacity != 0) {
    host_dealloc(record.data, record.capacity, 1);
  }
  // Back to the no-text form, so a second discard does nothing.
  record = {abi::kNoHyperparameters, nullptr, 0};
}

gantry::Result<std::string, std::string> resolve_hyperparameter_argument(std::string_view argument,
                                                                         const ReadLimits& limits) {
  // Only a leading @ means a file: {"a":1} is taken as it stands, while @p.json reads p.json.
  if (argument.empty() || argument.front() != '@') {
    if (argument.size() > limits.max_bytes) {
      return gantry::Err{fmt::format("the hyperparameter text holds {} bytes, more than {} (--max-hyperparameter-bytes)",
                                     argument.size(), limits.max_bytes)};
    }
    return std::string(argument);
  }
  std::string path(argument.substr(1));
  if (path.empty()) return gantry::Err{std::string("--hyperparameters @FILE: no file name after @")};
  auto text = read_bounded(path, limits);
  if (text) return std::move(text).value();
  const ReadError& e = text.error();
  // An option is named only where raising it can help.
  const char* option = e.failure == ReadFailure::kTooLarge ? " (--max-hyperparameter-bytes)"
                       : e.failure == ReadFailure::kTimedOut ? " (--timeout)"
                                                             : "";
  return gantry::Err{fmt::format("cannot read hyperparameters from {}: {}{}", path, e.reason, option)};
}

}  // namespace zor::host
