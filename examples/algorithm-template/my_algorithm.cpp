// my_algorithm: the starting point of a vector_search algorithm.
//
// It answers query i with database vector (i + offset) mod database_count:
// a valid solution that the host scores, but no search at all. Replace the
// part marked below with your own; docs/algorithms.md (in the zor sources)
// describes every piece used here, and exhaustive_search there is a
// complete GPU algorithm with a kernel of its own.
//
// Hyperparameters (a JSON object, e.g. --hyperparameters '{"offset": 3}'):
//   offset  integer from 0 to 2^32 - 1, default 0.
// Anything else is refused with an error naming it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "challenges/src/vector_search/challenge.h"
#include "plugin/src/algorithm.h"
#include "plugin/src/error_object.h"
#include "plugin/src/hyperparameters.h"
#include "support/debug_quoted.h"
#include "support/panic.h"

namespace zor::algorithm {
namespace {

constexpr std::string_view kHelpText =
    "my_algorithm: answers query i with database vector (i + offset) mod database_count.\n"
    "Hyperparameters: offset, an integer from 0 to 4294967295 (default 0).\n";

struct Settings {
  uint64_t offset = 0;
};

// Reads the hyperparameters into `settings`; returns what is wrong with
// them, or an empty text.
std::string read_settings(const HyperparameterMap* hyperparameters, Settings& settings) {
  if (hyperparameters == nullptr) return {};  // none given: the defaults
  for (const auto& [name, value] : *hyperparameters) {
    if (name != "offset") {
      return "unknown hyperparameter " + debug_quoted(name) + " (my_algorithm takes offset)";
    }
    // Non-negative integers are unsigned in the map; 3.0 is no integer.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT32_MAX) {
      return "hyperparameter offset must be an integer from 0 to 4294967295, not " + describe_json_kind(value);
    }
    settings.offset = value.get<uint64_t>();
  }
  return {};
}

}  // namespace

abi::ErrorObject* solve_challenge(const abi::Challenge* challenge, void* save_object,
                                  const abi::SaveSolutionOps* save_ops,
                                  const HyperparameterMap* hyperparameters,
                                  gantry::Arc<gantry::CudaModule> module_param,
                                  gantry::Arc<gantry::CudaStream> stream_param, const void* /*prop*/) {
  // Take the two references over at once, module first: locals are
  // destroyed in reverse order, so on every way out (an early return, a
  // panic) the stream is released, then the module. Keep no copy of
  // either past the return: zor reports a plug-in that does.
  gantry::Arc<gantry::CudaModule> module = std::move(module_param);
  gantry::Arc<gantry::CudaStream> stream = std::move(stream_param);

  Settings settings;
  if (std::string problem = read_settings(hyperparameters, settings); !problem.empty()) {
    return plugin::make_message_error(std::move(problem));  // a message made at run time
  }
  if (challenge->query_count > 0 && challenge->database_count == 0) {
    return plugin::make_static_error("the challenge has queries but no database vectors");
  }

  // --- Replace from here: one database index per query. ----------------
  vector_search::Solution solution;
  solution.indexes.resize(challenge->query_count);
  for (uint32_t i = 0; i < challenge->query_count; ++i) {
    solution.indexes[i] = (i + settings.offset) % challenge->database_count;
  }
  // --- to here. ---------------------------------------------------------

  // The host copies the solution (it scores the last one handed over) and
  // returns null, or an error object that is now ours to return.
  return save_ops->call(save_object, &solution);
}

void help() {
  if (std::fwrite(kHelpText.data(), 1, kHelpText.size(), stdout) != kHelpText.size() ||
      std::fflush(stdout) != 0) {
    panic("failed printing to stdout");
  }
}

}  // namespace zor::algorithm
