# lit configuration of the access-check pass tests: each .ll runs opt-14
# with the pass plug-in and checks the output with FileCheck.
import os
import lit.formats

config.name = "zor-access-check"
config.test_format = lit.formats.ShTest(execute_external=False)
config.suffixes = [".ll"]
config.test_source_root = os.path.dirname(__file__)

params = lit_config.params
config.test_exec_root = params.get("zor_exec_root", os.path.join(config.test_source_root, "Output"))
pass_path = params["zor_pass"]
opt = params.get("zor_opt", "opt-14")
filecheck = params.get("zor_filecheck", "FileCheck-14")

config.substitutions.append(("%opt", "%s -load-pass-plugin=%s" % (opt, pass_path)))
config.substitutions.append(("%FileCheck", filecheck))
