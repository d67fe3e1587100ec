// Parsing of unsigned decimal numbers given on the command line.
//
// Only plain decimal digits are accepted: no sign, no base prefix, no
// surrounding space and nothing after the digits. Leading zeros are
// decimal ("010" is ten). Values above the given maximum are rejected
// rather than wrapped. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace zor::host {

// Largest fuel budget: the budget counter is a signed 64-bit number.
inline constexpr uint64_t kMaxFuel = (uint64_t{1} << 63) - 1;
// zor's fuel budget when none is asked for: enough for a real algorithm on
// a small instance (a metered launch alone costs several thousand units, a
// refused hyperparameter text about twelve thousand), far below kMaxFuel.
// The plug-in's own built-in value (10000) is kept with --fuel builtin.
inline constexpr uint64_t kDefaultFuelBudget = 1'000'000'000;

// Parses `text` as a decimal number in 0..max. On failure the error names
// the option (`what`) and says what is wrong with the text.
gantry::Result<uint64_t, std::string> parse_decimal(std::string_view what, std::string_view text,
                                                    uint64_t max);

}  // namespace zor::host
