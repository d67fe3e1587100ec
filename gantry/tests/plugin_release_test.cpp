// A cuBLAS handle's release through a real plug-in's entry_point
// (blas_release_algorithm.cpp), on the simulated device with the stand-in
// cuBLAS library, whose cublasDestroy_v2 the test makes fail. This process
// is the host: it provides the allocator entry points and makes the
// context, stream and module it hands over.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include "gantry/src/cublas/sys/mod.h"
#include "gantry/src/driver/safe/core.h"
#include "gantry/tests/stubs/stub_controls.h"
#include "plugin/include/zor/abi.h"

namespace gantry {
namespace {

constexpr int kInternalError = 14;

class PluginReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loaded once and never unloaded, as a host keeps a plug-in whose GPU
    // layer has opened NVIDIA's libraries (their tables live as long as
    // the process, reachable from the plug-in's data).
    static void* const plugin = dlopen(ZOR_RELEASE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    plugin_ = plugin;
    entry_point_ = reinterpret_cast<zor::abi::EntryPointFn>(dlsym(plugin_, "entry_point"));
    ASSERT_NE(entry_point_, nullptr);
    *static_cast<int64_t*>(dlsym(plugin_, "__fuel_remaining")) = int64_t{1} << 40;
    auto made = CudaContext::create(0);
    ASSERT_TRUE(made.ok()) << made.error().display();
    ctx_ = std::move(made.value());
    stream_ = default_stream(ctx_);
    module_ = Arc<CudaModule>::make();
    // The plug-in opens the same stand-in cuBLAS this process opens here.
    stub_.emplace(cublas::sys::culib().handle, "cuBLAS");
    stub_->reset();
  }
  void TearDown() override {
    if (stub_) stub_->reset();
    module_.reset();
    stream_.reset();
    ctx_.reset();
  }

  // One call as the host makes it, with `text` as the hyperparameters;
  // returns the display text of the error, or nullopt for success.
  std::optional<std::string> call(const std::optional<std::string>& text = std::nullopt) {
    zor::abi::HyperparameterText record{zor::abi::kNoHyperparameters, nullptr, 0};
    if (text) {
      auto* data = static_cast<uint8_t*>(host_alloc(text->size(), 1));
      std::memcpy(data, text->data(), text->size());
      record = {text->size(), data, text->size()};
    }
    alignas(zor::abi::Challenge) unsigned char challenge[sizeof(zor::abi::Challenge)] = {};
    const zor::abi::SaveSolutionOps save_ops{nullptr, 0, 1, nullptr};
    int save_object = 0;
    zor::abi::ErrorObject* e = entry_point_(reinterpret_cast<const zor::abi::Challenge*>(challenge), &save_object,
                                           &save_ops, &record, module_.clone().into_raw(),
                                           stream_.clone().into_raw(), nullptr);
    if (e == nullptr) return std::nullopt;
    std::string shown;
    const zor::abi::DynError view = e->ops->as_error(e);
    view.table->display(
        view.payload, [](void* out, const char* b, size_t n) { static_cast<std::string*>(out)->append(b, n); },
        &shown);
    e->ops->release(e);
    return shown;
  }

  void* plugin_ = nullptr;
  zor::abi::EntryPointFn entry_point_ = nullptr;
  Arc<CudaContext> ctx_;
  Arc<CudaStream> stream_;
  Arc<CudaModule> module_;
  std::optional<testing::StubControls> stub_;
};

TEST_F(PluginReleaseTest, AHandleReleasedAsTheAlgorithmReturnsIsDestroyedOnce) {
  EXPECT_EQ(call(), std::nullopt);
  EXPECT_EQ(stub_->calls("cublasCreate_v2"), 1);
  EXPECT_EQ(stub_->calls("cublasDestroy_v2"), 1);
  EXPECT_EQ(stream_.block()->strong.load(), 1u);
  EXPECT_EQ(module_.block()->strong.load(), 1u);
}

// The failed release panics in the Result that still holds the handle;
// the panic unwinds through the algorithm, which releases its stream and
// module on the way, to entry_point.
TEST_F(PluginReleaseTest, AFailedReleaseOfAHandleStillInItsResultIsThePanicError) {
  stub_->set_status("cublasDestroy_v2", kInternalError);
  ::testing::internal::CaptureStderr();
  const std::optional<std::string> error = call();
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "Panic occurred calling solve_challenge");
  EXPECT_NE(reported.find("called unwrap on an error result: CublasError(CUBLAS_STATUS_INTERNAL_ERROR)"),
            std::string::npos)
      << reported;
  EXPECT_EQ(stub_->calls("cublasDestroy_v2"), 1);
  EXPECT_EQ(stream_.block()->strong.load(), 1u);
  EXPECT_EQ(module_.block()->strong.load(), 1u);
}

TEST_F(PluginReleaseTest, AFailedReleaseWhileTheAlgorithmsPanicUnwindsAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        stub_->set_status("cublasDestroy_v2", kInternalError);
        (void)call("{\"panic\":1}");
      },
      ::testing::KilledBySignal(SIGABRT),
      "panic requested by the hyperparameters.*CublasError\\(CUBLAS_STATUS_INTERNAL_ERROR\\)");
}

}  // namespace
}  // namespace gantry
