// exhaustive_search: the example vector_search algorithm.
//
// For every query it answers the database vector nearest to it (squared
// Euclidean distance, ties to the lowest index) by comparing the query with
// every database vector on the GPU: the kernel "nearest_neighbour"
// (nearest_neighbour.cu, built into this plug-in's kernel module) runs one
// thread per query. The hyperparameter distances = "cublas" takes another
// route to the same answers: the dot products of every query with every
// database vector come from one cublasSgemm_v2 per chunk of queries, and the
// kernels of nearest_from_products.cu turn them into distances, narrow the
// search to the few vectors the rounding cannot rule out, and choose among
// those with the direct kernel's own distance (that file says why the
// answer is always the direct kernel's). It takes the steps every GPU
// algorithm takes:
//   1. read and check its hyperparameters;
//   2. check the challenge and look its kernel up in the module it is given;
//   3. allocate the output on the stream it is given, push the kernel's
//      parameters and launch it;
//   4. copy the answers back and hand them to the host through
//      save_solution.
// Every failure is returned as an error object: hyperparameters and
// challenges that do not fit get a message saying why, GPU failures the
// driver's error. On a fuel-check stream the launch is metered: when the
// module's finalize_kernel finds the GPU fuel budget spent, the launch fails
// with ZOR_ERROR_OUT_OF_FUEL, and that error is the algorithm's answer.
//
// Ownership: the module and stream references passed in are moved into
// locals at once, declared module first, so that they are released stream
// first, then module, on every way out (plugin/src/algorithm.h). Everything
// made on the GPU here (the kernel handle, the output buffer) is declared
// after them and so released before them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "challenges/src/vector_search/challenge.h"
#include "gantry/src/cublas/result.h"
#include "gantry/src/cublas/safe.h"
#include "gantry/src/driver/safe/launch.h"
#include "gantry/src/driver/safe/slice.h"
#include "plugin/src/algorithm.h"
#include "plugin/src/error_object.h"
#include "plugin/src/hyperparameters.h"
#include "support/debug_quoted.h"
#include "support/panic.h"

namespace zor::algorithm {
namespace {

constexpr std::string_view kHelpText =
    "exhaustive_search: for every query, the nearest database vector by squared Euclidean\n"
    "distance (ties go to the lowest index), found by comparing the query with every\n"
    "database vector on the GPU, one thread per query.\n"
    "\n"
    "Hyperparameters (a JSON object; every member is optional):\n"
    "  queries_per_block  integer from 1 to 1024, default 128: the most queries one block\n"
    "                     of the kernel takes. The queries are spread over at least as many\n"
    "                     blocks as the device has multiprocessors, so blocks may get fewer.\n"
    "  distances          \"kernel\" (default) or \"cublas\": \"kernel\" sums every distance in\n"
    "                     the kernel; \"cublas\" takes the dot products from cublasSgemm_v2\n"
    "                     and checks the closest candidates with the kernel's own distance,\n"
    "                     so both give the same answers. A cuBLAS product of m x n x k\n"
    "                     charges m*n*k*5 GPU fuel.\n";

constexpr std::string_view kKernelName = "nearest_neighbour";
constexpr std::string_view kNormsKernelName = "squared_norms";
constexpr std::string_view kFromProductsKernelName = "nearest_from_products";

// The most threads (queries) one block has.
constexpr std::string_view kQueriesPerBlock = "queries_per_block";
constexpr int64_t kDefaultQueriesPerBlock = 128;
constexpr int64_t kMaxQueriesPerBlock = 1024;  // the most threads a CUDA block may have

// Where the distances come from.
constexpr std::string_view kDistances = "distances";
enum class Distances { kKernel, kCublas };

// The cuBLAS route's products buffer holds at most this many floats
// (16 MiB); the queries are taken in chunks that fit.
constexpr uint64_t kMaxProducts = uint64_t{1} << 22;
constexpr int kOpN = 0;  // cublasOperation_t: as stored
constexpr int kOpT = 1;  // cublasOperation_t: transposed

struct Settings {
  uint32_t queries_per_block = kDefaultQueriesPerBlock;
  Distances distances = Distances::kKernel;
};

// An integer JSON value within [low, high]. nlohmann keeps non-negative
// integers as unsigned and negative ones as signed; floats, even 64.0, are
// not integers here.
bool is_integer_in(const nlohmann::json& value, int64_t low, int64_t high) {
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    return v >= static_cast<uint64_t>(low) && v <= static_cast<uint64_t>(high);
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    return v >= low && v <= high;
  }
  return false;
}

// Reads the hyperparameters (none given: the defaults). An unknown name or a
// value out of range is refused with a message naming it, so that a typing
// error never goes unnoticed.
gantry::Result<Settings, std::string> read_settings(const HyperparameterMap* hyperparameters) {
  Settings settings;
  if (hyperparameters == nullptr) return settings;
  for (const auto& [name, value] : *hyperparameters) {
    if (name == kQueriesPerBlock) {
      if (!is_integer_in(value, 1, kMaxQueriesPerBlock)) {
        return gantry::Err(std::string("hyperparameter queries_per_block must be an integer from 1 to ") +
                           std::to_string(kMaxQueriesPerBlock) + ", not " + describe_json_kind(value));
      }
      settings.queries_per_block = value.get<uint32_t>();
    } else if (name == kDistances) {
      if (value.is_string() && value.get_ref<const std::string&>() == "kernel") {
        settings.distances = Distances::kKernel;
      } else if (value.is_string() && value.get_ref<const std::string&>() == "cublas") {
        settings.distances = Distances::kCublas;
      } else {
        return gantry::Err(std::string("hyperparameter distances must be \"kernel\" or \"cublas\", not ") +
                           (value.is_string() ? debug_quoted(value.get_ref<const std::string&>())
                                              : describe_json_kind(value)));
      }
    } else {
      return gantry::Err("unknown hyperparameter " + debug_quoted(name) +
                         " (exhaustive_search takes queries_per_block and distances)");
    }
  }
  return settings;
}

// Says what is wrong with a challenge whose counts do not match its
// buffers, so that the kernel never reads past them; empty when it fits.
std::string check_challenge(const abi::Challenge& challenge) {
  const uint64_t dimensions = challenge.dimension_count;
  if (challenge.query_count > 0 && challenge.database_count == 0) {
    return "the challenge has " + std::to_string(challenge.query_count) + " queries but no database vectors";
  }
  if (challenge.database_vectors.len < uint64_t{challenge.database_count} * dimensions) {
    return "the challenge's database buffer holds " + std::to_string(challenge.database_vectors.len) +
           " floats, fewer than its " + std::to_string(challenge.database_count) + " vectors of " +
           std::to_string(dimensions) + " dimensions";
  }
  if (challenge.query_vectors.len < uint64_t{challenge.query_count} * dimensions) {
    return "the challenge's query buffer holds " + std::to_string(challenge.query_vectors.len) +
           " floats, fewer than its " + std::to_string(challenge.query_count) + " vectors of " +
           std::to_string(dimensions) + " dimensions";
  }
  return {};
}

// The grid of the kernel: one thread per query, at most queries_per_block
// threads per block, and the queries spread over at least one block per
// multiprocessor, so that a small challenge still keeps every
// multiprocessor busy.
gantry::LaunchConfig grid_for(uint32_t query_count, uint32_t queries_per_block, uint32_t multiprocessors) {
  const uint32_t per_multiprocessor = (query_count + multiprocessors - 1) / multiprocessors;
  const uint32_t block = std::max(1u, std::min(queries_per_block, per_multiprocessor));
  gantry::LaunchConfig config;
  config.grid_dim = {(query_count + block - 1) / block, 1, 1};
  config.block_dim = {block, 1, 1};
  return config;
}

// The direct route: one launch of nearest_neighbour, one thread per query.
abi::ErrorObject* search_with_kernel(const abi::Challenge& challenge, const gantry::Arc<gantry::CudaModule>& module,
                                     const gantry::Arc<gantry::CudaStream>& stream, const Settings& settings,
                                     uint32_t multiprocessors, gantry::CudaSlice<uint64_t>& indexes) {
  auto function = gantry::load_function(module, kKernelName);
  if (!function) return plugin::make_driver_error(function.error());
  // The kernel reads its scalar parameters through their addresses when it
  // is queued, so they are named locals that outlive launch().
  const uint32_t dimension_count = challenge.dimension_count;
  const uint32_t database_count = challenge.database_count;
  const uint32_t query_count = challenge.query_count;
  gantry::LaunchArgs args(stream, function.value());
  args.push_read(challenge.database_vectors)
      .push_read(challenge.query_vectors)
      .push_value(dimension_count)
      .push_value(database_count)
      .push_value(query_count)
      .push_write(indexes);
  // On a fuel-check stream this also runs the metered-launch protocol;
  // an exhausted GPU fuel budget is ZOR_ERROR_OUT_OF_FUEL here.
  auto launched = args.launch(grid_for(query_count, settings.queries_per_block, multiprocessors));
  if (!launched) return plugin::make_driver_error(launched.error());
  return nullptr;
}

abi::ErrorObject* cublas_error(const char* operation, const gantry::CublasError& error) {
  return plugin::make_message_error(std::string("exhaustive_search: ") + operation + " failed: " + error.display());
}

// The cuBLAS route. For each chunk of queries, column-major as cuBLAS
// counts: the database is a dimension_count x database_count matrix D and
// the chunk a dimension_count x chunk matrix Q (both with leading dimension
// dimension_count), and products = D^T Q, database_count x chunk. The
// metered launch after each product hands its GPU fuel to the module's
// finalize kernel, so a spent budget stops the search at the next chunk.
abi::ErrorObject* search_with_cublas(const abi::Challenge& challenge, const gantry::Arc<gantry::CudaModule>& module,
                                     const gantry::Arc<gantry::CudaStream>& stream, const Settings& settings,
                                     uint32_t multiprocessors, gantry::CudaSlice<uint64_t>& indexes) {
  constexpr uint32_t kIntMax = 2147483647u;  // cuBLAS sizes are 32-bit signed
  if (challenge.database_count > kIntMax || challenge.dimension_count > kIntMax) {
    return plugin::make_message_error("exhaustive_search: distances \"cublas\" takes at most 2147483647 database "
                                      "vectors and dimensions");
  }
  auto norms_function = gantry::load_function(module, kNormsKernelName);
  if (!norms_function) return plugin::make_driver_error(norms_function.error());
  auto nearest_function = gantry::load_function(module, kFromProductsKernelName);
  if (!nearest_function) return plugin::make_driver_error(nearest_function.error());

  const uint32_t dimension_count = challenge.dimension_count;
  const uint32_t database_count = challenge.database_count;
  const uint32_t query_count = challenge.query_count;
  auto norms = gantry::alloc<float>(stream, database_count);
  if (!norms) return plugin::make_driver_error(norms.error());
  {
    gantry::LaunchArgs args(stream, norms_function.value());
    args.push_read(challenge.database_vectors).push_value(dimension_count).push_value(database_count).push_write(
        norms.value());
    auto launched = args.launch(grid_for(database_count, settings.queries_per_block, multiprocessors));
    if (!launched) return plugin::make_driver_error(launched.error());
  }

  // The handle is released after the last product is queued and before the
  // last launch, so that its release is charged to this call's GPU fuel too
  // (queued work does not need the handle any more).
  std::optional<gantry::CudaBlas> blas;
  {
    auto made = gantry::CudaBlas::create(stream.clone());
    if (!made) return cublas_error("creating a cuBLAS handle", made.error());
    blas.emplace(std::move(made.value()));
  }
  const uint32_t chunk =
      static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(query_count, kMaxProducts / database_count)));
  auto products = gantry::alloc<float>(stream, uint64_t{database_count} * chunk);
  if (!products) return plugin::make_driver_error(products.error());
  const float one = 1.0f;
  const float zero = 0.0f;
  const int inner = static_cast<int>(std::max(1u, dimension_count));  // a leading dimension is at least 1
  for (uint32_t first = 0; first < query_count; first += chunk) {
    const uint32_t first_query = first;
    const uint32_t count = std::min(chunk, query_count - first);
    {
      auto [database_ptr, database_guard] = gantry::read_access(challenge.database_vectors, *stream);
      auto [queries_ptr, queries_guard] = gantry::read_access(challenge.query_vectors, *stream);
      auto [products_ptr, products_guard] = gantry::write_access(products.value(), *stream);
      const float* database = reinterpret_cast<const float*>(static_cast<uintptr_t>(database_ptr));
      const float* queries =
          reinterpret_cast<const float*>(static_cast<uintptr_t>(queries_ptr)) + uint64_t{first} * dimension_count;
      auto multiplied = gantry::cublas::result::sgemm(
          blas->handle(), kOpT, kOpN, static_cast<int>(database_count), static_cast<int>(count),
          static_cast<int>(dimension_count), &one, database, inner, queries, inner, &zero,
          reinterpret_cast<float*>(static_cast<uintptr_t>(products_ptr)), static_cast<int>(database_count));
      if (!multiplied) return cublas_error("cublasSgemm_v2", multiplied.error());
    }
    if (first + count == query_count) blas.reset();
    gantry::LaunchArgs args(stream, nearest_function.value());
    args.push_read(challenge.database_vectors)
        .push_read(challenge.query_vectors)
        .push_read(norms.value())
        .push_read(products.value())
        .push_value(dimension_count)
        .push_value(database_count)
        .push_value(first_query)
        .push_value(count)
        .push_write(indexes);
    auto launched = args.launch(grid_for(count, settings.queries_per_block, multiprocessors));
    if (!launched) return plugin::make_driver_error(launched.error());
  }
  return nullptr;
}

}  // namespace

abi::ErrorObject* solve_challenge(const abi::Challenge* challenge, void* save_object,
                                  const abi::SaveSolutionOps* save_ops,
                                  const HyperparameterMap* hyperparameters,
                                  gantry::Arc<gantry::CudaModule> module_param,
                                  gantry::Arc<gantry::CudaStream> stream_param, const void* /*prop*/) {
  // Released in reverse order of declaration on every path: stream, then
  // module.
  gantry::Arc<gantry::CudaModule> module = std::move(module_param);
  gantry::Arc<gantry::CudaStream> stream = std::move(stream_param);

  // 1. Hyperparameters.
  auto settings = read_settings(hyperparameters);
  if (!settings) return plugin::make_message_error(settings.error());

  // 2. The challenge and the kernel.
  if (std::string problem = check_challenge(*challenge); !problem.empty()) {
    return plugin::make_message_error(std::move(problem));
  }
  vector_search::Solution solution;
  if (challenge->query_count > 0) {
    auto multiprocessors =
        stream->context->attribute(gantry::driver::sys::CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT);
    if (!multiprocessors) return plugin::make_driver_error(multiprocessors.error());

    // 3. The output buffer and the launches.
    auto indexes = gantry::alloc<uint64_t>(stream, challenge->query_count);
    if (!indexes) return plugin::make_driver_error(indexes.error());
    const uint32_t mp = static_cast<uint32_t>(std::max(1, multiprocessors.value()));
    abi::ErrorObject* failed =
        settings.value().distances == Distances::kCublas
            ? search_with_cublas(*challenge, module, stream, settings.value(), mp, indexes.value())
            : search_with_kernel(*challenge, module, stream, settings.value(), mp, indexes.value());
    if (failed != nullptr) return failed;

    // 4. The answers, back on the host. The copy into ordinary (pageable)
    // memory is complete once the stream is.
    auto copied = gantry::memcpy_dtov(stream, indexes.value());
    if (!copied) return plugin::make_driver_error(copied.error());
    if (auto synced = stream->synchronize(); !synced) return plugin::make_driver_error(synced.error());
    solution.indexes = std::move(copied.value());
  }

  // The host checks and keeps the solution; its error, if any, is ours.
  return save_ops->call(save_object, &solution);
}

void help() {
  // The text ends in a line feed, so it is flushed at once, as a
  // line-buffered stream would; a failed write is a panic.
  if (std::fwrite(kHelpText.data(), 1, kHelpText.size(), stdout) != kHelpText.size() ||
      std::fflush(stdout) != 0) {
    panic("failed printing to stdout");
  }
}

}  // namespace zor::algorithm
