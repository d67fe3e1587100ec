/*
 * Turns the texts of --nonces and --shard into checked values and works out how many nonces a
 * shard holds. Both parsers cut the text at its separator, parse each half as a decimal and then
 * check the two numbers against each other, returning the first fault as a message. ShardNonces
 * relies on those checks: an ordered range and a nonzero shard count.
 */
#include "host/src/batch_plan.h"

#include <fmt/format.h>

#include "host/src/numbers.h"

namespace zor::host {

namespace {

// Splits "X<sep>Y" at the first `sep`; false when there is none.
bool split(std::string_view text, std::string_view sep, std::string_view& left, std::string_view& right) {
  // Any later separator stays in the right part: "0..9..5" gives "0" and "9..5".
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return false;
  left = text.substr(0, at);
  right = text.substr(at + sep.size());
  return true;
}

}  // namespace

gantry::Result<NonceRange, std::string> parse_nonce_range(std::string_view text) {
  std::string_view a, b;
  if (!split(text, "..", a, b)) {
    return gantry::Err{fmt::format("invalid value \"{}\" for --nonces: expected FIRST..LAST, e.g. 0..99", text)};
  }
  auto first = parse_decimal("the first nonce of --nonces", a, UINT64_MAX);
  if (!first) return gantry::Err{first.error()};
  auto last = parse_decimal("the last nonce of --nonces", b, UINT64_MAX);
  if (!last) return gantry::Err{last.error()};
  // Must come before the subtraction below, which would wrap around for a reversed range.
  if (last.value() < first.value()) {
    return gantry::Err{fmt::format("invalid value \"{}\" for --nonces: the last nonce {} is below the first {}",
                                   text, last.value(), first.value())};
  }
  // The difference is one less than the number of nonces, hence >=. Adding 1 instead would
  // overflow to 0 for the full 64-bit range.
  if (last.value() - first.value() >= kMaxBatchNonces) {
    return gantry::Err{fmt::format("invalid value \"{}\" for --nonces: a batch runs at most {} nonces", text,
                                   kMaxBatchNonces)};
  }
  return NonceRange{first.value(), last.value()};
}

gantry::Result<Shard, std::string> parse_shard(std::string_view text) {
  std::string_view i, n;
  if (!split(text, "/", i, n)) {
    return gantry::Err{fmt::format("invalid value \"{}\" for --shard: expected INDEX/COUNT, e.g. 0/4", text)};
  }
  auto index = parse_decimal("the index of --shard", i, UINT64_MAX);
  if (!index) return gantry::Err{index.error()};
  auto count = parse_decimal("the count of --shard", n, UINT64_MAX);
  if (!count) return gantry::Err{count.error()};
  // Tested before the index, since every index would fail against a count of 0 and give a
  // misleading message.
  if (count.value() == 0) {
    return gantry::Err{fmt::format("invalid value \"{}\" for --shard: the count must be at least 1", text)};
  }
  if (index.value() >= count.value()) {
    return gantry::Err{fmt::format("invalid value \"{}\" for --shard: the index must be below the count {} "
                                   "(shards are numbered from 0)",
                                   text, count.value())};
  }
  return Shard{index.value(), count.value()};
}

ShardNonces::ShardNonces(NonceRange range, Shard shard) : range_(range), shard_(shard) {
  const uint64_t span = range.last - range.first;  // below kMaxBatchNonces
  // For 0..9 and shard 1/4, span is 9 and the size (9 - 1) / 4 + 1 = 3: nonces 1, 5 and 9. An
  // index beyond the span means an empty shard, and testing it first keeps the subtraction from
  // wrapping.
  size_ = shard.index > span ? 0 : (span - shard.index) / shard.count + 1;
}

}  // namespace zor::host
