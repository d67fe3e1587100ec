// The hyperparameter text a host hands to entry_point.
//
// The host passes the text through unchanged: checking that it is a JSON
// object is the plug-in's job, so that its own errors are what a user sees.
// A present text travels in a buffer from host_alloc(length, 1) whose
// ownership passes to the plug-in with the call; an empty text has
// capacity 0 and no buffer; no text at all is the capacity word 2^63.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gantry/src/result.h"
#include "plugin/include/zor/abi.h"

namespace zor::host {

// Builds the record for one call. Each call needs its own record, since the
// plug-in frees the buffer. Calls host_alloc_error when memory runs out.
abi::HyperparameterText make_hyperparameter_record(const std::optional<std::string>& text);

// Frees a record's buffer that was never handed to a plug-in.
void discard_hyperparameter_record(abi::HyperparameterText& record);

// Resolves the command-line form: "@FILE" reads the text from FILE (an
// unreadable file is an error naming it); anything else is the text itself.
gantry::Result<std::string, std::string> resolve_hyperparameter_argument(std::string_view argument);

}  // namespace zor::host
