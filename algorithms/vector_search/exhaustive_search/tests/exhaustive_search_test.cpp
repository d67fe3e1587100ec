// exhaustive_search as the host runs it: the plug-in loaded with dlopen,
// called through entry_point on the simulated device with its own kernel
// module, its answers compared with a CPU brute-force search of the same
// vectors (same float arithmetic: this file is built without fused
// multiply-add, as the kernel is).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gantry/src/driver/safe/launch.h"
#include "gantry/src/driver/safe/slice.h"
#include "gantry/tests/sim.h"
#include "plugin/include/zor/abi.h"

namespace zor {
namespace {

using gantry::Arc;
using gantry::CudaModule;
using gantry::CudaStream;
using gantry::testing::sim;

// The plug-in, loaded once for the whole program (error objects point into
// it, so it is never unloaded).
struct PlugIn {
  abi::EntryPointFn entry_point = nullptr;
  int64_t* fuel_remaining = nullptr;
};

const PlugIn& plugin() {
  static const PlugIn p = [] {
    PlugIn r;
    void* handle = dlopen(ZOR_EXHAUSTIVE_SEARCH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      ADD_FAILURE() << "cannot load " << ZOR_EXHAUSTIVE_SEARCH << ": " << dlerror();
      return r;
    }
    r.entry_point = reinterpret_cast<abi::EntryPointFn>(dlsym(handle, "entry_point"));
    r.fuel_remaining = static_cast<int64_t*>(dlsym(handle, "__fuel_remaining"));
    EXPECT_NE(r.entry_point, nullptr);
    EXPECT_NE(r.fuel_remaining, nullptr);
    return r;
  }();
  return p;
}

// Vectors as rows of `dimensions` floats.
struct Vectors {
  uint32_t dimensions = 0;
  std::vector<float> values;
  uint32_t count() const { return dimensions == 0 ? 0 : static_cast<uint32_t>(values.size() / dimensions); }
  const float* row(uint32_t i) const { return values.data() + uint64_t{i} * dimensions; }
};

Vectors random_vectors(uint32_t count, uint32_t dimensions, std::mt19937& rng) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  Vectors v{dimensions, std::vector<float>(uint64_t{count} * dimensions)};
  for (float& x : v.values) x = uniform(rng);
  return v;
}

// The reference: every query against every database vector, the first at
// the smallest squared distance (summed in dimension order) wins.
std::vector<uint64_t> brute_force(const Vectors& database, const Vectors& queries) {
  std::vector<uint64_t> answers;
  for (uint32_t i = 0; i < queries.count(); ++i) {
    uint64_t best = 0;
    float best_distance = std::numeric_limits<float>::infinity();
    for (uint32_t j = 0; j < database.count(); ++j) {
      float sum = 0.0f;
      for (uint32_t k = 0; k < database.dimensions; ++k) {
        const float d = queries.row(i)[k] - database.row(j)[k];
        sum = sum + d * d;
      }
      if (sum < best_distance) {
        best_distance = sum;
        best = j;
      }
    }
    answers.push_back(best);
  }
  return answers;
}

// The host's side of save_solution: keeps each solution's indexes and
// answers with `answer` (null: accepted).
struct SavedSolutions {
  std::vector<std::vector<uint64_t>> indexes;
  abi::ErrorObject* answer = nullptr;
};

abi::ErrorObject* save_solution(void* object, const void* solution) {
  auto* saved = static_cast<SavedSolutions*>(object);
  saved->indexes.push_back(static_cast<const vector_search::Solution*>(solution)->indexes);
  return std::exchange(saved->answer, nullptr);
}

const abi::SaveSolutionOps kSaveOps{[](void*) {}, sizeof(SavedSolutions), alignof(SavedSolutions),
                                    &save_solution};

// The simulated device's worker count for launches (reset with its other
// controls after each test).
void set_launch_threads(int threads) {
  static const auto set = reinterpret_cast<decltype(&simdevice_set_launch_threads)>(
      dlsym(gantry::driver::sys::culib().handle, "simdevice_set_launch_threads"));
  ASSERT_NE(set, nullptr);
  set(threads);
}

// The display text of an error object.
std::string display(const abi::ErrorObject* error) {
  abi::DynError dyn = error->ops->as_error(error);
  std::string text;
  dyn.table->display(
      dyn.payload,
      [](void* out, const char* bytes, size_t n) { static_cast<std::string*>(out)->append(bytes, n); },
      &text);
  return text;
}

struct Outcome {
  std::optional<std::string> error;  // display text; none for success
  std::vector<std::vector<uint64_t>> solutions;
};

class ExhaustiveSearchTest : public gantry::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    ASSERT_NE(plugin().entry_point, nullptr);
    auto m = gantry::load_module(ctx, gantry::Ptx::from_file(ZOR_EXHAUSTIVE_SEARCH_KERNELS));
    ASSERT_TRUE(m.ok()) << m.error().display();
    module = std::move(m.value());
    stream = gantry::fuel_check_stream(ctx);
  }
  void TearDown() override {
    challenge.reset();
    stream.reset();
    module.reset();
    GpuTest::TearDown();
  }

  // A challenge holding `database` and `queries` in device buffers on the
  // test's stream.
  void make_challenge(const Vectors& database, const Vectors& queries) {
    auto db = gantry::memcpy_stod<float>(stream, database.values);
    auto q = gantry::memcpy_stod<float>(stream, queries.values);
    ASSERT_TRUE(db.ok() && q.ok());
    challenge.emplace();
    challenge->database_vectors = std::move(db.value());
    challenge->query_vectors = std::move(q.value());
    std::memset(challenge->seed, 0, sizeof challenge->seed);
    challenge->dimension_count = database.dimensions;
    challenge->database_count = database.count();
    challenge->query_count = queries.count();
  }

  // One entry_point call, as the host makes it: fresh references to the
  // module and stream pass in, and must all be given back.
  Outcome call(const std::optional<std::string>& hyperparameters = std::nullopt,
               abi::ErrorObject* save_answer = nullptr) {
    abi::HyperparameterText text{abi::kNoHyperparameters, nullptr, 0};
    if (hyperparameters && !hyperparameters->empty()) {
      text.capacity = text.length = hyperparameters->size();
      text.data = static_cast<uint8_t*>(host_alloc(hyperparameters->size(), 1));
      std::memcpy(text.data, hyperparameters->data(), hyperparameters->size());
    } else if (hyperparameters) {
      text = {0, nullptr, 0};
    }
    SavedSolutions saved;
    saved.answer = save_answer;
    *plugin().fuel_remaining = std::numeric_limits<int64_t>::max() / 2;
    const uint64_t module_refs = module.block()->strong.load();
    const uint64_t stream_refs = stream.block()->strong.load();
    abi::ErrorObject* error = plugin().entry_point(
        &*challenge, &saved, &kSaveOps, &text, module.clone().into_raw(), stream.clone().into_raw(), nullptr);
    EXPECT_EQ(module.block()->strong.load(), module_refs) << "module reference not given back";
    EXPECT_EQ(stream.block()->strong.load(), stream_refs) << "stream reference not given back";
    Outcome outcome;
    outcome.solutions = std::move(saved.indexes);
    if (error != nullptr) {
      outcome.error = display(error);
      error->ops->release(error);
    }
    return outcome;
  }

  // Sets one of the module's 64-bit globals (the GPU fuel budget, say).
  void set_module_global(const char* name, uint64_t value) {
    CUdeviceptr ptr = 0;
    size_t bytes = 0;
    ASSERT_EQ(gantry::driver::sys::cuModuleGetGlobal_v2(&ptr, &bytes, module->module_handle, name), 0)
        << name;
    ASSERT_EQ(bytes, 8u);
    ASSERT_EQ(gantry::driver::sys::cuMemcpyHtoD_v2(ptr, &value, 8), 0);
  }

  Arc<CudaModule> module;
  Arc<CudaStream> stream;
  std::optional<abi::Challenge> challenge;
};

// Random vectors of the challenge's 250 dimensions; block sizes, grids and
// multiprocessor counts that do and do not divide the query count, and a
// plain stream beside the fuel-check one.
TEST_F(ExhaustiveSearchTest, FindsTheNearestVectorOfEveryQuery) {
  const uint32_t seed = 20261221;
  std::mt19937 rng(seed);
  const Vectors database = random_vectors(300, 250, rng);
  const Vectors queries = random_vectors(37, 250, rng);
  const std::vector<uint64_t> expected = brute_force(database, queries);
  struct Case {
    std::optional<std::string> hyperparameters;
    int multiprocessors;
    int launch_threads;
    bool plain_stream;
  } cases[] = {
      {std::nullopt, 4, 4, false},  // 4 blocks of 10
      {R"({"queries_per_block": 3})", 4, 4, false},
      {R"({"queries_per_block": 1024})", 1, 1, false},  // one block of 37
      {R"({"queries_per_block": 1})", 64, 8, false},
      {R"({})", 100, 3, false},  // more multiprocessors than queries
      {R"({"queries_per_block": 16})", 2, 2, true},
  };
  for (const Case& c : cases) {
    const std::string config = c.hyperparameters.value_or("no hyperparameters") + ", " +
                               std::to_string(c.multiprocessors) + " multiprocessors, " +
                               std::to_string(c.launch_threads) + " launch threads" +
                               (c.plain_stream ? ", plain stream" : "") + ", seed " + std::to_string(seed);
    SCOPED_TRACE(config);
    ASSERT_EQ(
        sim().set_attribute(gantry::driver::sys::CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, c.multiprocessors),
        0);
    set_launch_threads(c.launch_threads);
    if (c.plain_stream) stream = gantry::default_stream(ctx);
    make_challenge(database, queries);
    Outcome out = call(c.hyperparameters);
    EXPECT_FALSE(out.error) << *out.error;
    ASSERT_EQ(out.solutions.size(), 1u);
    EXPECT_EQ(out.solutions[0], expected);
  }
}

// Hand-made vectors of 3 dimensions whose distances tie exactly.
TEST_F(ExhaustiveSearchTest, TiesGoToTheLowestIndex) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Vectors database{3,
                         {
                             2,   0, 0,  // 0: distance 4 from the origin
                             1,   0, 0,  // 1: distance 1
                             -1,  0, 0,  // 2: distance 1, a tie with 1
                             0,   0, 1,  // 3: distance 1 again
                             5,   5, 5,  // 4
                             5,   5, 5,  // 5: the same vector as 4
                             nan, 7, 7,  // 6: a NaN distance never wins
                             9,   9, 9,  // 7
                         }};
  struct Case {
    const char* what;
    std::vector<float> query;
    uint64_t expected;
  } cases[] = {
      {"origin: three vectors at distance 1", {0, 0, 0}, 1},
      {"halfway between 1 and 2", {0, 0.5f, 0}, 1},
      {"duplicates 4 and 5", {5, 5, 5}, 4},
      {"the NaN vector, but for the NaN", {0, 7, 7}, 4},
      {"the last vector", {9, 9, 9.5f}, 7},
      {"exactly vector 3", {0, 0, 1}, 3},
  };
  Vectors queries{3, {}};
  std::vector<uint64_t> expected;
  for (const Case& c : cases) {
    queries.values.insert(queries.values.end(), c.query.begin(), c.query.end());
    expected.push_back(c.expected);
  }
  // The hand-made answers are what the reference computes too.
  ASSERT_EQ(brute_force(database, queries), expected);
  for (const char* hyperparameters : {R"({"queries_per_block": 2})", R"({"queries_per_block": 2, "distances": "cublas"})"}) {
    SCOPED_TRACE(hyperparameters);
    make_challenge(database, queries);
    Outcome out = call(hyperparameters);
    ASSERT_FALSE(out.error) << *out.error;
    ASSERT_EQ(out.solutions.size(), 1u);
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(out.solutions[0][i], cases[i].expected) << cases[i].what;
    }
  }
}

TEST_F(ExhaustiveSearchTest, NoQueriesGiveAnEmptySolutionWithoutALaunch) {
  std::mt19937 rng(7);
  make_challenge(random_vectors(5, 250, rng), Vectors{250, {}});
  sim().log();
  Outcome out = call();
  EXPECT_FALSE(out.error) << *out.error;
  EXPECT_EQ(sim().log_count("cuLaunchKernel"), 0u);
  ASSERT_EQ(out.solutions.size(), 1u);
  EXPECT_TRUE(out.solutions[0].empty());
}

// Each bad text is refused before any GPU work, with a message that names
// the hyperparameter and what it takes.
TEST_F(ExhaustiveSearchTest, RefusesBadHyperparametersByName) {
  std::mt19937 rng(11);
  make_challenge(random_vectors(4, 250, rng), random_vectors(2, 250, rng));
  const std::string range = "hyperparameter queries_per_block must be an integer from 1 to 1024, not ";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"queries_per_block": 0})", range + "integer `0`"},
      {R"({"queries_per_block": 1025})", range + "integer `1025`"},
      {R"({"queries_per_block": -1})", range + "integer `-1`"},
      {R"({"queries_per_block": 18446744073709551615})", range + "integer `18446744073709551615`"},
      {R"({"queries_per_block": 64.0})", range + "floating point `64.0`"},
      {R"({"queries_per_block": "64"})", range + R"(string "64")"},
      {R"({"queries_per_block": null})", range + "null"},
      {R"({"queries_per_block": [64]})", range + "sequence"},
      {R"({"queries_per_block": 64, "query_per_block": 64})",
       R"(unknown hyperparameter "query_per_block" (exhaustive_search takes queries_per_block and distances))"},
      {R"({"distances": "CUBLAS"})", R"(hyperparameter distances must be "kernel" or "cublas", not "CUBLAS")"},
      {R"({"distances": 1})", R"(hyperparameter distances must be "kernel" or "cublas", not integer `1`)"},
      {R"({"distances": null})", R"(hyperparameter distances must be "kernel" or "cublas", not null)"},
  };
  for (const Case& c : cases) {
    sim().log();
    Outcome out = call(c.text);
    ASSERT_TRUE(out.error) << c.text;
    EXPECT_EQ(*out.error, c.error) << c.text;
    EXPECT_TRUE(out.solutions.empty()) << c.text;
    EXPECT_EQ(sim().log_count("cuLaunchKernel"), 0u) << c.text;
  }
}

// Counts that promise more floats than the buffers hold are refused before
// the kernel could read past them.
TEST_F(ExhaustiveSearchTest, RefusesAChallengeItsBuffersDoNotHold) {
  std::mt19937 rng(13);
  const Vectors database = random_vectors(6, 250, rng);
  const Vectors queries = random_vectors(3, 250, rng);
  struct Case {
    uint32_t database_count, query_count, dimension_count;
    std::string error;
  } cases[] = {
      {7, 3, 250,
       "the challenge's database buffer holds 1500 floats, fewer than its 7 vectors of 250 dimensions"},
      {6, 4, 250,
       "the challenge's query buffer holds 750 floats, fewer than its 4 vectors of 250 dimensions"},
      {6, 3, 251,
       "the challenge's database buffer holds 1500 floats, fewer than its 6 vectors of 251 dimensions"},
      {0, 3, 250, "the challenge has 3 queries but no database vectors"},
  };
  for (const Case& c : cases) {
    make_challenge(database, queries);
    challenge->database_count = c.database_count;
    challenge->query_count = c.query_count;
    challenge->dimension_count = c.dimension_count;
    sim().log();
    Outcome out = call();
    ASSERT_TRUE(out.error) << c.error;
    EXPECT_EQ(*out.error, c.error);
    EXPECT_TRUE(out.solutions.empty());
    EXPECT_EQ(sim().log_count("cuLaunchKernel"), 0u);
  }
}

// The module's finalize_kernel keeps a running total of fuel + 1 per
// metered launch; exhaustive_search makes one launch per call, so a budget
// of 1 allows exactly one call.
TEST_F(ExhaustiveSearchTest, SpentGpuFuelBudgetIsTheAlgorithmsError) {
  std::mt19937 rng(17);
  make_challenge(random_vectors(8, 250, rng), random_vectors(3, 250, rng));
  const std::string out_of_fuel = gantry::DriverError(gantry::ZOR_ERROR_OUT_OF_FUEL).display();

  set_module_global("gpu_fuel_budget", 1);
  Outcome first = call();
  EXPECT_FALSE(first.error) << *first.error;
  EXPECT_EQ(first.solutions.size(), 1u);
  Outcome second = call();
  ASSERT_TRUE(second.error);
  EXPECT_EQ(*second.error, out_of_fuel);
  EXPECT_TRUE(second.solutions.empty()) << "no solution once the budget is spent";

  set_module_global("gpu_fuel_total", 0);
  set_module_global("gpu_fuel_budget", 0);
  Outcome none = call();
  ASSERT_TRUE(none.error);
  EXPECT_EQ(*none.error, out_of_fuel);
  EXPECT_TRUE(none.solutions.empty());
}

// A failing driver call comes back as the driver's error, and everything
// made so far is released (the fixture's ledger check).
TEST_F(ExhaustiveSearchTest, DriverFailuresAreReturnedAsDriverErrors) {
  std::mt19937 rng(19);
  make_challenge(random_vectors(8, 250, rng), random_vectors(3, 250, rng));
  struct Case {
    const char* entry_point;
    uint64_t nth;
    int status;
  } cases[] = {
      {"cuModuleGetFunction", 1, 500},   // the kernel is missing
      {"cuMemAllocAsync", 1, 2},         // no memory for the answers
      {"cuLaunchKernel", 1, 719},        // the launch fails
      {"cuMemcpyDtoHAsync_v2", 2, 700},  // the answers' copy (the first reads the verdict)
      {"cuStreamSynchronize", 1, 999},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(sim().fail_call(c.entry_point, c.nth, c.status), 0) << c.entry_point;
    Outcome out = call();
    sim().clear_faults(nullptr);
    ASSERT_TRUE(out.error) << c.entry_point;
    EXPECT_EQ(*out.error, gantry::DriverError(static_cast<uint32_t>(c.status)).display()) << c.entry_point;
    EXPECT_TRUE(out.solutions.empty()) << c.entry_point;
  }
}

// An error object the host's save_solution returns is the algorithm's
// answer, handed back unchanged.
TEST_F(ExhaustiveSearchTest, TheHostsSaveErrorIsReturned) {
  static const char kMessage[] = "solution refused";
  static const abi::ErrorFormatTable kFormat{
      [](void*) {}, 0, 1,
      [](const void*, abi::TextSink sink, void* out) { sink(out, kMessage, sizeof kMessage - 1); },
      [](const void*, abi::TextSink sink, void* out) { sink(out, kMessage, sizeof kMessage - 1); }};
  static int released = 0;
  static const abi::ErrorOps kOps{[](abi::ErrorObject*) { ++released; },
                                  [](const abi::ErrorObject* e) {
                                    return abi::DynError{const_cast<abi::ErrorObject*>(e), &kFormat};
                                  },
                                  nullptr, nullptr, nullptr};
  abi::ErrorObject refusal{&kOps, {}, {kMessage, sizeof kMessage - 1}};

  std::mt19937 rng(23);
  const Vectors database = random_vectors(8, 250, rng);
  const Vectors queries = random_vectors(3, 250, rng);
  make_challenge(database, queries);
  Outcome out = call(std::nullopt, &refusal);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, kMessage);
  EXPECT_EQ(released, 1) << "the host's own error object came back";
  ASSERT_EQ(out.solutions.size(), 1u);
  EXPECT_EQ(out.solutions[0], brute_force(database, queries));
}

// The last strong reference of a shared block, handed over while this test
// keeps the block itself (one weak reference): the object is destroyed by
// whoever drops the last strong reference, the block freed here, by the
// allocator that made it.
template <class T>
class LastReference {
 public:
  explicit LastReference(Arc<T> arc) : block_(arc.into_raw()) { block_->weak.fetch_add(1); }
  LastReference(const LastReference&) = delete;
  LastReference& operator=(const LastReference&) = delete;
  ~LastReference() {
    if (block_->weak.fetch_sub(1) == 1) {
      ::operator delete(block_, sizeof(gantry::Shared<T>), std::align_val_t(alignof(gantry::Shared<T>)));
    }
  }
  gantry::Shared<T>* hand_over() const { return block_; }
  bool destroyed() const { return block_->strong.load() == 0; }

 private:
  gantry::Shared<T>* block_;
};

// Holding the last references, the plug-in destroys the stream before it
// unloads the module.
TEST_F(ExhaustiveSearchTest, ReleasesTheStreamBeforeTheModule) {
  std::mt19937 rng(29);
  make_challenge(random_vectors(8, 250, rng), random_vectors(3, 250, rng));
  auto made = gantry::new_stream(ctx);
  ASSERT_TRUE(made.ok()) << made.error().display();
  const LastReference<CudaStream> last_stream(std::move(made.value()));
  const LastReference<CudaModule> last_module(std::move(module));
  SavedSolutions saved;
  abi::HyperparameterText none{abi::kNoHyperparameters, nullptr, 0};
  *plugin().fuel_remaining = std::numeric_limits<int64_t>::max() / 2;
  sim().log();
  abi::ErrorObject* error = plugin().entry_point(&*challenge, &saved, &kSaveOps, &none,
                                                 last_module.hand_over(), last_stream.hand_over(), nullptr);
  ASSERT_EQ(error, nullptr) << display(error);
  EXPECT_EQ(saved.indexes.size(), 1u);
  EXPECT_TRUE(last_stream.destroyed());
  EXPECT_TRUE(last_module.destroyed());
  size_t stream_destroyed = SIZE_MAX, module_unloaded = SIZE_MAX;
  for (size_t i = 0; i < sim().log_size(); ++i) {
    const std::string name = sim().log_name(i);
    if (name == "cuStreamDestroy_v2") stream_destroyed = i;
    if (name == "cuModuleUnload") module_unloaded = i;
  }
  ASSERT_NE(stream_destroyed, SIZE_MAX);
  ASSERT_NE(module_unloaded, SIZE_MAX);
  EXPECT_LT(stream_destroyed, module_unloaded);
}

// ---- The cuBLAS route --------------------------------------------------------

constexpr const char* kCublasRoute = R"({"distances": "cublas"})";

// Vectors near a few centres, each `spread` away in every coordinate at
// most: many distances then differ by less than the products' rounding.
Vectors clustered(uint32_t count, uint32_t dimensions, uint32_t centres, float spread, std::mt19937& rng) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> centre(uint64_t{centres} * dimensions);
  for (float& x : centre) x = 100.0f * uniform(rng);
  Vectors v{dimensions, std::vector<float>(uint64_t{count} * dimensions)};
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t k = 0; k < dimensions; ++k)
      v.values[uint64_t{i} * dimensions + k] = centre[uint64_t{i % centres} * dimensions + k] + spread * uniform(rng);
  return v;
}

// Small integer coordinates: many distances tie exactly.
Vectors lattice(uint32_t count, uint32_t dimensions, int range, std::mt19937& rng) {
  std::uniform_int_distribution<int> pick(-range, range);
  Vectors v{dimensions, std::vector<float>(uint64_t{count} * dimensions)};
  for (float& x : v.values) x = static_cast<float>(pick(rng));
  return v;
}

// Instances on which the cuBLAS route must give the direct kernel's
// answers, and so the reference's.
TEST_F(ExhaustiveSearchTest, BothRoutesGiveTheSameSolutions) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Instance {
    const char* what;
    std::function<std::pair<Vectors, Vectors>(std::mt19937&)> make;
  };
  const Instance instances[] = {
      {"uniform, 250 dimensions",
       [](std::mt19937& rng) { return std::pair{random_vectors(300, 250, rng), random_vectors(37, 250, rng)}; }},
      {"one dimension, one database vector",
       [](std::mt19937& rng) { return std::pair{random_vectors(1, 1, rng), random_vectors(5, 1, rng)}; }},
      {"clusters far from the origin, spread 1e-3",
       [](std::mt19937& rng) {
         Vectors database = clustered(400, 64, 4, 1e-3f, rng);
         return std::pair{database, clustered(50, 64, 4, 1e-3f, rng)};
       }},
      {"integer lattice: exact ties",
       [](std::mt19937& rng) { return std::pair{lattice(200, 3, 2, rng), lattice(60, 3, 2, rng)}; }},
      {"eighty equal vectors: exact ties among many candidates",
       [](std::mt19937& rng) {
         Vectors database = random_vectors(100, 8, rng);
         for (uint32_t j = 10; j < 90; ++j)
           std::copy(database.row(3), database.row(3) + 8, database.values.begin() + uint64_t{j} * 8);
         Vectors queries = random_vectors(9, 8, rng);
         std::copy(database.row(3), database.row(3) + 8, queries.values.begin());
         return std::pair{database, queries};
       }},
      {"NaN and infinity in database and queries",
       [&](std::mt19937& rng) {
         Vectors database = random_vectors(50, 16, rng);
         database.values[3 * 16 + 2] = nan;
         database.values[7 * 16 + 5] = inf;
         database.values[8 * 16 + 5] = -inf;
         Vectors queries = random_vectors(6, 16, rng);
         queries.values[1 * 16] = nan;
         queries.values[2 * 16 + 4] = inf;
         queries.values[3 * 16 + 1] = 3e38f;  // overflows in the squares
         return std::pair{database, queries};
       }},
      {"queries in more than one chunk of products",
       [](std::mt19937& rng) { return std::pair{random_vectors(5000, 4, rng), random_vectors(900, 4, rng)}; }},
  };
  const uint32_t seed = 424242;
  for (const Instance& instance : instances) {
    SCOPED_TRACE(std::string(instance.what) + ", seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto [database, queries] = instance.make(rng);
    const std::vector<uint64_t> expected = brute_force(database, queries);
    std::vector<std::vector<uint64_t>> answers;
    for (const char* route : {R"({"distances": "kernel"})", kCublasRoute}) {
      make_challenge(database, queries);
      Outcome out = call(route);
      ASSERT_FALSE(out.error) << route << ": " << *out.error;
      ASSERT_EQ(out.solutions.size(), 1u) << route;
      answers.push_back(out.solutions[0]);
    }
    EXPECT_EQ(answers[0], expected) << "the direct kernel";
    EXPECT_EQ(answers[1], answers[0]) << "the cuBLAS route";
  }
}

// The module's running total of GPU fuel (finalize_kernel adds to it).
uint64_t module_global(const Arc<CudaModule>& module, const char* name) {
  CUdeviceptr ptr = 0;
  size_t bytes = 0;
  uint64_t value = 0;
  EXPECT_EQ(gantry::driver::sys::cuModuleGetGlobal_v2(&ptr, &bytes, module->module_handle, name), 0);
  EXPECT_EQ(gantry::driver::sys::cuMemcpyDtoH_v2(&value, ptr, 8), 0);
  return value;
}

// The cuBLAS route's GPU fuel reaches the module's finalize kernel within
// the call: the handle's creation, stream and release (5 each), the
// product's m*n*k*5, and one per launch (the norms and the nearest kernel).
// A budget one short of that stops the search with ZOR_ERROR_OUT_OF_FUEL.
TEST_F(ExhaustiveSearchTest, TheCublasRouteChargesItsProductsToTheGpuFuelBudget) {
  std::mt19937 rng(31);
  make_challenge(random_vectors(8, 250, rng), random_vectors(3, 250, rng));
  const uint64_t expected = 8 * 3 * 250 * 5 + 15 + 2;
  const std::string out_of_fuel = gantry::DriverError(gantry::ZOR_ERROR_OUT_OF_FUEL).display();
  struct Case {
    uint64_t budget;
    bool runs_out;
  } cases[] = {{expected, false}, {expected - 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("budget " + std::to_string(c.budget));
    set_module_global("gpu_fuel_total", 0);
    set_module_global("gpu_fuel_budget", c.budget);
    Outcome out = call(kCublasRoute);
    if (c.runs_out) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(*out.error, out_of_fuel);
      EXPECT_TRUE(out.solutions.empty());
    } else {
      EXPECT_FALSE(out.error) << *out.error;
      EXPECT_EQ(out.solutions.size(), 1u);
    }
    EXPECT_EQ(module_global(module, "gpu_fuel_total"), expected);
    set_module_global("gpu_fuel_budget", UINT64_MAX);
  }
}

}  // namespace
}  // namespace zor
