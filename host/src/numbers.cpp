#include "host/src/numbers.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

namespace zor::host {

gantry::Result<uint64_t, std::string> parse_decimal(std::string_view what, std::string_view text,
                                                    uint64_t max) {
  auto fail = [&](std::string_view why) {
    return gantry::Err{fmt::format("invalid value \"{}\" for {}: {}", text, what, why)};
  };
  if (text.empty()) return fail("expected a decimal number");
  // from_chars accepts a leading '-' for unsigned types on some libraries
  // and never accepts '+'; check the first byte ourselves so that every
  // sign gets the same message.
  if (text.front() == '-' || text.front() == '+') return fail("a sign is not allowed");
  if (text.front() < '0' || text.front() > '9') return fail("expected a decimal number");
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec == std::errc::result_out_of_range) {
    return fail(fmt::format("the largest accepted value is {}", max));
  }
  if (ec != std::errc()) return fail("expected a decimal number");
  if (end != text.data() + text.size()) return fail("unexpected characters after the number");
  if (value > max) return fail(fmt::format("the largest accepted value is {}", max));
  return value;
}

}  // namespace zor::host
