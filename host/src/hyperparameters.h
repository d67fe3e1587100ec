// The hyperparameter text a host hands to entry_point.
//
// The host passes the text through unchanged: checking that it is a JSON
// object is the plug-in's job, so that its own errors are what a user sees.
// A present text travels in a buffer from host_alloc(length, 1) whose
// ownership passes to the plug-in with the call; an empty text has
// capacity 0 and no buffer; no text at all is the capacity word 2^63.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "host/src/bounded_read.h"
#include "plugin/include/zor/abi.h"

namespace zor::host {

// Builds the record for one call. Each call needs its own record, since the
// plug-in frees the buffer. Calls host_alloc_error when memory runs out.
abi::HyperparameterText make_hyperparameter_record(const std::optional<std::string>& text);

// Frees a record's buffer that was never handed to a plug-in.
void discard_hyperparameter_record(abi::HyperparameterText& record);

// The default of zor's --max-hyperparameter-bytes: 256 MiB.
inline constexpr uint64_t kDefaultMaxHyperparameterBytes = uint64_t{256} << 20;

// Resolves the command-line form: "@FILE" reads the text from FILE within
// `limits` (bounded_read.h); anything else is the text itself. Either way
// a text longer than limits.max_bytes is refused. Errors name the file and
// what went wrong (the option to raise, for a cap or a time limit).
gantry::Result<std::string, std::string> resolve_hyperparameter_argument(std::string_view argument,
                                                                         const ReadLimits& limits);

}  // namespace zor::host
