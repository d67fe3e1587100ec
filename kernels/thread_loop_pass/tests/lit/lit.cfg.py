# lit configuration of the thread-loop split pass tests: each .cu is
# compiled by clang-14 as a CPU kernel module is, with and without the pass
# plug-in, and the remarks or IR are checked with FileCheck.
import os

config.name = "zor-thread-loop-split"
config.suffixes = [".cu"]
config.test_source_root = os.path.dirname(__file__)
params = lit_config.params
lit_config.load_config(config, params["zor_lit_common"])
pass_path = params["zor_pass"]
clang = params.get("zor_clang", "clang++-14")
include = params["zor_include"]
# As cmake/ZorKernels.cmake compiles a module (RelWithDebInfo's -O2).
module = "%s -x c++ -std=c++20 -O2 -fPIC -ffp-contract=off -I%s" % (clang, include)
config.substitutions.append(("%clang_kernel", "%s -fpass-plugin=%s" % (module, pass_path)))
config.substitutions.append(("%clang_plain", module))
