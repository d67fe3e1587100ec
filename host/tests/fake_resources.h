// Call resources without a GPU, for driving fixture plug-ins.
//
// The module and stream blocks are zeroed stand-ins in the shared-handle
// form (strong and weak counts, then an empty object); nothing in them is
// ever used as a GPU object, and they are never destroyed as one, so the
// GPU layer is not needed. The host's own reference is the initial count of
// 1; the fixture plug-in aborts if a call would take it. The challenge
// record is zeroed apart from its query count; the round hooks record
// what they were given and can be told to fail.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/src/call_resources.h"

namespace zor::host::fixture {

class FakeResources : public CallResources {
 public:
  FakeResources() {
    std::memset(module_storage_, 0, sizeof module_storage_);
    std::memset(stream_storage_, 0, sizeof stream_storage_);
    std::memset(challenge_storage_, 0, sizeof challenge_storage_);
    module()->strong.store(1);
    module()->weak.store(1);
    stream()->strong.store(1);
    stream()->weak.store(1);
  }
  FakeResources(const FakeResources&) = delete;
  FakeResources& operator=(const FakeResources&) = delete;

  const abi::Challenge* challenge() const override {
    return reinterpret_cast<const abi::Challenge*>(challenge_storage_);
  }
  const void* device_properties() const override { return &properties_; }
  abi::ModuleBlock* new_module_reference() override {
    module()->strong.fetch_add(1);
    return module();
  }
  abi::StreamBlock* new_stream_reference() override {
    stream()->strong.fetch_add(1);
    return stream();
  }

  uint64_t module_strong_count() const override { return const_cast<FakeResources*>(this)->module()->strong.load(); }
  uint64_t stream_strong_count() const override { return const_cast<FakeResources*>(this)->stream()->strong.load(); }

  gantry::Result<void, std::string> begin_round(bool reset) override {
    begun.push_back(reset);
    if (fail_begin) return gantry::Err{*fail_begin};
    return {};
  }
  RoundEnd end_round(const std::optional<vector_search::Solution>& last) override {
    ended.push_back(last);
    return {};
  }

  void set_query_count(uint32_t n) {
    reinterpret_cast<abi::Challenge*>(challenge_storage_)->query_count = n;
  }

  // What the round hooks were given, in order.
  std::vector<bool> begun;
  std::vector<std::optional<vector_search::Solution>> ended;
  std::optional<std::string> fail_begin;

  abi::ModuleBlock* module() { return reinterpret_cast<abi::ModuleBlock*>(module_storage_); }
  abi::StreamBlock* stream() { return reinterpret_cast<abi::StreamBlock*>(stream_storage_); }

 private:
  alignas(abi::ModuleBlock) unsigned char module_storage_[sizeof(abi::ModuleBlock)];
  alignas(abi::StreamBlock) unsigned char stream_storage_[sizeof(abi::StreamBlock)];
  alignas(abi::Challenge) unsigned char challenge_storage_[sizeof(abi::Challenge)];
  uint64_t properties_ = 0;
};

}  // namespace zor::host::fixture
