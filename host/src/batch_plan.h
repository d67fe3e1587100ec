// Which nonces a batch runs: a range A..B and, optionally, one shard of it.
//
// The range is inclusive at both ends ("0..9" is ten nonces). Shard I/N
// holds the nonces k of the range with (k - A) mod N == I, so N shards of
// one range split it without overlap or gap, whatever machine runs which
// shard. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace zor::host {

// The most nonces one range may hold.
inline constexpr uint64_t kMaxBatchNonces = uint64_t{1} << 32;

struct NonceRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
  bool operator==(const NonceRange&) const = default;
};

struct Shard {
  uint64_t index = 0;  // 0 .. count - 1
  uint64_t count = 1;
  bool operator==(const Shard&) const = default;
};

// "A..B" with decimal A <= B. Errors name --nonces and the fault.
gantry::Result<NonceRange, std::string> parse_nonce_range(std::string_view text);
// "I/N" with decimal I < N. Errors name --shard and the fault.
gantry::Result<Shard, std::string> parse_shard(std::string_view text);

// The nonces of `shard` within `range`, in increasing order, without
// listing them: size() of them, the j-th being at(j).
class ShardNonces {
 public:
  ShardNonces(NonceRange range, Shard shard);
  uint64_t size() const { return size_; }
  uint64_t at(uint64_t j) const { return range_.first + shard_.index + j * shard_.count; }

 private:
  NonceRange range_;
  Shard shard_;
  uint64_t size_ = 0;
};

}  // namespace zor::host
