/*
 * Opens the context, stream and kernel module of a run and wraps them, with a challenge, in the
 * object that serves plug-in calls round by round. open_gpu and prepare_gpu both call
 * make_gpu_objects inside catching_gpu_panics, so a panic of the GPU layer comes back as an error
 * text; prepare_gpu then builds a GpuResources and runs init on it. begin_round sets the module's
 * fuel globals before a round, and end_round reads the total and scores the solution. Scoring uses
 * the same module and globals, so end_round puts the total back and begin_round sets the budget
 * again.
 */
#include "host/src/gpu_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "challenges/src/vector_search/evaluate.h"
#include "challenges/src/vector_search/text_forms.h"
#include "gantry/src/driver/safe/core.h"
#include "gantry/src/driver/safe/launch.h"
#include "host/src/shown_text.h"
#include "support/panic.h"

namespace zor::host {

namespace {

constexpr std::string_view kBudgetGlobal = "gpu_fuel_budget";
constexpr std::string_view kTotalGlobal = "gpu_fuel_total";
constexpr uint32_t kNotFound = 500;  // CUDA_ERROR_NOT_FOUND

std::vector<uint8_t> u64_bytes(uint64_t v) {
  std::vector<uint8_t> out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

// The GPU layer's not-found panic lists every candidate file name and ends
// in advice for its own users; the host keeps its first part, which names
// the library, and says in a few words what was tried.
std::string panic_text(const std::string& message) {
  // Both markers must match, the first at the very start; a panic with other wording is returned
  // whole.
  constexpr std::string_view kNotLoadable = "Unable to dynamically load the \"";
  constexpr std::string_view kSearched = " - searched for library names: [";
  const size_t searched = message.find(kSearched);
  if (message.rfind(kNotLoadable, 0) != 0 || searched == std::string::npos) return message;
  const size_t list = searched + kSearched.size();
  const size_t end = message.find(']', list);
  const std::string names = message.substr(list, end == std::string::npos ? std::string::npos : end - list);
  // Each listed name sits between two quotes, so the quotes are halved: ["a.so", "b.so"] holds 4
  // and gives count 2. The search from index 1 skips the first opening quote and finds its closing
  // one, which gives a.so as the first name.
  const size_t count = static_cast<size_t>(std::count(names.begin(), names.end(), '"')) / 2;
  const size_t first_end = names.find('"', 1);
  const std::string first = names.size() > 1 && first_end != std::string::npos ? names.substr(1, first_end - 1) : "";
  return fmt::format("{}: no NVIDIA driver found ({} file names tried on the loader path, {} first)",
                     message.substr(0, searched), count, first);
}

class GpuResources : public CallResources {
 public:
  // Takes over the references in objects. Steps that must report an error are left to init, since
  // a constructor has no result to return.
  GpuResources(GpuObjects objects, const GpuOptions& options, const PhaseSink& enter)
      : enter_(enter),
        context_(std::move(objects.context)),
        stream_(std::move(objects.stream)),
        module_(std::move(objects.module)),
        budget_(options.gpu_fuel_budget),
        keep_solution_text_(options.keep_solution_text) {
    auto name = context_->name();
    // Copies at most 255 bytes into the zeroed 256-byte field, so a longer name is cut and still
    // ends in a zero byte. A failed name query leaves the name empty.
    if (name.ok()) std::strncpy(properties_.name, name.value().c_str(), sizeof properties_.name - 1);
  }
  // Releasing a buffer whose accounting lock is poisoned panics in the GPU
  // layer; here, past every call, that ends the run process.
  ~GpuResources() noexcept override {}

  // Must succeed before the object is used: it fills challenge_ and settles has_total_, which both
  // round methods read. Generation runs on the same module and stream as the rounds.
  gantry::Result<void, std::string> init(const GpuOptions& options) {
    if (options.instance) {
      if (enter_) enter_(RunPhase::kGenerating, 0);
      auto made = generate_on(*options.instance, module_, stream_);
      if (!made) return gantry::Err{made.error()};
      challenge_ = std::move(made).value();
      auto data = read_back(challenge_);
      if (!data) return gantry::Err{data.error()};
      instance_ = instance_to_json(describe(challenge_, data.value()));
    } else {
      challenge_.database_vectors = gantry::CudaSlice<float>(stream_.clone(), 0, 0, {}, {});
      challenge_.query_vectors = gantry::CudaSlice<float>(stream_.clone(), 0, 0, {}, {});
      std::memset(challenge_.seed, 0, sizeof challenge_.seed);
      challenge_.query_count = 0;
      challenge_.dimension_count = vector_search::kDimensionCount;
      challenge_.database_count = 0;
    }
    // A module without the running total simply has none to report.
    auto total = gantry::read_module_global(module_, kTotalGlobal);
    // A total of another size is treated like a missing one, since end_round copies exactly 8
    // bytes.
    has_total_ = total.ok() && total.value().size() == 8;
    if (budget_) {
      auto budget = gantry::read_module_global(module_, kBudgetGlobal);
      if (!budget || budget.value().size() != 8) {
        // Checked here so that a module without the global is refused before the first round. For
        // a missing global or a wrong size the message says enough; another failure adds the
        // driver's text.
        return gantry::Err{fmt::format("the kernel module {} has no 8-byte global {}, which --gpu-fuel-budget sets{}",
                                       options.module_path, kBudgetGlobal,
                                       budget || budget.error().status() == kNotFound
                                           ? std::string()
                                           : ": " + budget.error().display())};
      }
    }
    return {};
  }

  const abi::Challenge* challenge() const override { return &challenge_; }
  const void* device_properties() const override { return &properties_; }
  // The clone's reference goes out with the raw block, while module_ keeps its own.
  abi::ModuleBlock* new_module_reference() override { return module_.clone().into_raw(); }
  abi::StreamBlock* new_stream_reference() override { return stream_.clone().into_raw(); }
  uint64_t module_strong_count() const override { return module_.block()->strong.load(std::memory_order_acquire); }
  uint64_t stream_strong_count() const override { return stream_.block()->strong.load(std::memory_order_acquire); }
  std::optional<nlohmann::ordered_json> instance() const override { return instance_; }

  // Call before each round. With reset false, later rounds add to the total: if it stood at 300
  // and the next round spends 200, that round's end_round reports 500.
  gantry::Result<void, std::string> begin_round(bool reset) override {
    // The work queued so far (generation, scoring) is done before the
    // globals change under it.
    if (auto s = stream_->synchronize(); !s) {
      return gantry::Err{fmt::format("cannot synchronise the stream before a round: {}", s.error().display())};
    }
    if (has_total_ && (first_round_ || reset)) {
      if (auto w = gantry::write_module_global(module_, kTotalGlobal, u64_bytes(0)); !w) {
        return gantry::Err{fmt::format("cannot clear the kernel module's {}: {}", kTotalGlobal, w.error().display())};
      }
    }
    // Written every round, because end_round raises the budget to UINT64_MAX for scoring and does
    // not put it back.
    if (budget_) {
      if (auto w = gantry::write_module_global(module_, kBudgetGlobal, u64_bytes(*budget_)); !w) {
        return gantry::Err{fmt::format("cannot set the kernel module's {}: {}", kBudgetGlobal, w.error().display())};
      }
    }
    first_round_ = false;
    // Counts from 1, so scoring reports 1 for the first round, while generation reports 0.
    ++round_;
    return {};
  }

  RoundEnd end_round(const std::optional<vector_search::Solution>& last) override {
    RoundEnd end;
    (void)stream_->synchronize();  // a failure shows in what follows
    if (has_total_) {
      auto total = gantry::read_module_global(module_, kTotalGlobal);
      if (total && total.value().size() == 8) {
        uint64_t v = 0;
        std::memcpy(&v, total.value().data(), 8);
        end.module_fuel_total = v;
      }
    }
    // Returning here leaves the limit and the globals untouched; the result carries at most the
    // fuel total.
    if (!instance_ || !last) return end;
    if (enter_) enter_(RunPhase::kScoring, round_);
    // Scoring is the host's work: the plug-in's budget and limit do not
    // apply to it, and its launch is not counted in the module's total.
    if (budget_) (void)gantry::write_module_global(module_, kBudgetGlobal, u64_bytes(UINT64_MAX));
    // The exchange keeps the old limit, which must be stored back even when scoring fails; that is
    // why a panic is caught below and becomes evaluation_error.
    const uint64_t limit = context_->device_memory_limit.exchange(0);
    try {
      auto scored = vector_search::evaluate_average_distance(challenge_, *last, module_.clone(), stream_.clone());
      if (scored) {
        end.score = scored.value();
      } else {
        end.evaluation_error = scored.error().display();
      }
    } catch (const zor::Panic& p) {
      end.evaluation_error = fmt::format("scoring failed: {}", p.message());
    }
    (void)stream_->synchronize();
    // Restored only after the synchronize, so that scoring's launches have ended. With a total of
    // 500 read above and 40 added by scoring, the write below makes it 500 again.
    context_->device_memory_limit.store(limit);
    if (end.module_fuel_total) {
      (void)gantry::write_module_global(module_, kTotalGlobal, u64_bytes(*end.module_fuel_total));
    }
    if (keep_solution_text_) end.solution_text = vector_search::write_solution(*last);
    return end;
  }

 private:
  PhaseSink enter_;
  // Declaration order is release order reversed: the challenge's buffers
  // go first, the context last.
  gantry::Arc<gantry::CudaContext> context_;
  gantry::Arc<gantry::CudaStream> stream_;
  gantry::Arc<gantry::CudaModule> module_;
  abi::Challenge challenge_;
  DeviceProperties properties_;
  std::optional<nlohmann::ordered_json> instance_;
  std::optional<uint64_t> budget_;
  bool keep_solution_text_ = false;
  bool has_total_ = false;
  bool first_round_ = true;
  uint32_t round_ = 0;
};

gantry::Result<GpuObjects, std::string> make_gpu_objects(const GpuOptions& options) {
  // The driver first: without one, nothing else matters.
  auto context = gantry::CudaContext::create(0);
  if (!context.ok()) {
    return gantry::Err{fmt::format("cannot create the GPU context of device 0: {}", context.error().display())};
  }
  struct stat st;
  // Asked before loading, so that a missing file is reported with the system's own error text.
  if (::stat(options.module_path.c_str(), &st) != 0) {
    return gantry::Err{fmt::format("cannot load the kernel module {}: {}", options.module_path, std::strerror(errno))};
  }
  gantry::Arc<gantry::CudaContext> ctx = std::move(context).value();
  // Set before the challenge is generated, so that its buffers count against the limit.
  if (options.device_memory_limit) ctx->enable_memory_tracking(*options.device_memory_limit);
  gantry::Arc<gantry::CudaStream> stream =
      options.fuel_check_stream ? gantry::fuel_check_stream(ctx) : gantry::default_stream(ctx);
  // The GPU layer opens modules by UTF-8 names. A name of other bytes is
  // opened here and handed over as its descriptor's name in /proc/self/fd,
  // which names the same file.
  std::string open_path = options.module_path;
  int opened = -1;
  if (!is_utf8(options.module_path)) {
    opened = ::open(options.module_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
      return gantry::Err{
          fmt::format("cannot load the kernel module {}: {}", options.module_path, std::strerror(errno))};
    }
    open_path = fmt::format("/proc/self/fd/{}", opened);
  }
  auto module = gantry::load_module(ctx, gantry::Ptx::from_file(open_path));
  // The /proc/self/fd name works only while the descriptor is open, so the close waits until
  // load_module has returned.
  if (opened >= 0) ::close(opened);
  if (!module.ok()) {
    return gantry::Err{
        fmt::format("cannot load the kernel module {}: {}", options.module_path, module.error().display())};
  }
  return GpuObjects{std::move(ctx), std::move(stream), std::move(module).value()};
}

}  // namespace

gantry::Result<void, std::string> catching_gpu_panics(const std::function<gantry::Result<void, std::string>()>& body) {
  // The GPU layer panics when it cannot open the driver at all; for the
  // host that is a setup failure like any other.
  try {
    return body();
  } catch (const zor::Panic& p) {
    return gantry::Err{fmt::format("cannot prepare the GPU objects: {}", panic_text(p.message()))};
  }
}

gantry::Result<GpuObjects, std::string> open_gpu(const GpuOptions& options) {
  // The body can return only success or an error text, so the objects come out through this
  // optional, which is set whenever done is a success.
  std::optional<GpuObjects> objects;
  auto done = catching_gpu_panics([&]() -> gantry::Result<void, std::string> {
    auto made = make_gpu_objects(options);
    if (!made) return gantry::Err{made.error()};
    objects = std::move(made).value();
    return {};
  });
  if (!done) return gantry::Err{done.error()};
  return std::move(*objects);
}

gantry::Result<std::unique_ptr<CallResources>, std::string> prepare_gpu(const GpuOptions& options,
                                                                        const PhaseSink& enter) {
  std::unique_ptr<GpuResources> resources;
  auto done = catching_gpu_panics([&]() -> gantry::Result<void, std::string> {
    auto objects = make_gpu_objects(options);
    if (!objects) return gantry::Err{objects.error()};
    // Stored before init, so that if init fails or panics the objects still have an owner and are
    // released when prepare_gpu returns.
    resources = std::make_unique<GpuResources>(std::move(objects).value(), options, enter);
    return resources->init(options);
  });
  if (!done) return gantry::Err{done.error()};
  return std::unique_ptr<CallResources>(std::move(resources));
}

}  // namespace zor::host
