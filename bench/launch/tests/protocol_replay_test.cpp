// The replay of the benchmark makes the driver calls that a metered launch
// really makes, in the same order, so the benchmark's floor cannot drift
// from the layer it is compared with.
#include "bench/launch/protocol_replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gantry/src/driver/safe/launch.h"
#include "gantry/tests/sim.h"

namespace gantry {
namespace {

using testing::kernel_module;
using testing::sim;

std::vector<std::string> logged_calls() {
  std::vector<std::string> calls;
  for (size_t i = 0; i < sim().log_size(); ++i) calls.emplace_back(sim().log_name(i));
  return calls;
}

class ProtocolReplayTest : public testing::GpuTest {};

TEST_F(ProtocolReplayTest, ReplayMakesTheCallsOfAMeteredLaunch) {
  auto m = load_module(ctx, Ptx::from_file(kernel_module("test_kernels")));
  ASSERT_TRUE(m.ok()) << m.error().display();
  auto f = load_function(m.value(), "empty_kernel");
  ASSERT_TRUE(f.ok());
  auto stream = fuel_check_stream(ctx);
  const auto before = sim().ledger();

  sim().log();
  {
    LaunchArgs args(stream, f.value());
    auto r = args.launch(LaunchConfig{});
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  const std::vector<std::string> layer = logged_calls();
  EXPECT_TRUE(testing::same_ledger(before, sim().ledger()));

  sim().log();
  uint64_t verdict = 1;
  const zor::bench::ReplayTarget target{ctx->context_handle, m.value()->module_handle,
                                        f.value().function_handle, stream->stream_handle};
  ASSERT_EQ(zor::bench::replay_metered_launch(target, 0, &verdict), 0);
  EXPECT_EQ(verdict, 0u);
  EXPECT_EQ(logged_calls(), layer);
  EXPECT_TRUE(testing::same_ledger(before, sim().ledger()))
      << testing::describe(before) << " vs " << testing::describe(sim().ledger());

  // The protocol ran: the finalize launch is the second kernel.
  EXPECT_EQ(sim().log_count("cuLaunchKernel"), 2u);
  EXPECT_EQ(sim().log_count("cuModuleGetFunction"), 1u);
}

// A failing call ends the replay with its status, like the layer's launch.
TEST_F(ProtocolReplayTest, ReplayStopsAtTheFirstFailure) {
  auto m = load_module(ctx, Ptx::from_file(kernel_module("test_kernels")));
  ASSERT_TRUE(m.ok());
  auto f = load_function(m.value(), "empty_kernel");
  ASSERT_TRUE(f.ok());
  auto stream = fuel_check_stream(ctx);
  skip_ledger_check();  // the replay keeps no owner that would free what it made
  ASSERT_EQ(sim().fail_call("cuMemcpyDtoHAsync_v2", 1, 700), 0);
  sim().log();
  uint64_t verdict = 1;
  const zor::bench::ReplayTarget target{ctx->context_handle, m.value()->module_handle,
                                        f.value().function_handle, stream->stream_handle};
  EXPECT_EQ(zor::bench::replay_metered_launch(target, 0, &verdict), 700);
  EXPECT_EQ(sim().log_count("cuMemFreeAsync"), 0u);
}

}  // namespace
}  // namespace gantry
