# lit configuration of the metering pass tests: each .ll runs opt-14 with
# the pass plug-in and checks the output with FileCheck.
import os

config.name = "zor-metering"
config.suffixes = [".ll"]
config.test_source_root = os.path.dirname(__file__)
params = lit_config.params
lit_config.load_config(config, params["zor_lit_common"])
pass_path = params["zor_pass"]
opt = params.get("zor_opt", "opt-14")
config.substitutions.append(("%opt", "%s -load-pass-plugin=%s" % (opt, pass_path)))
config.substitutions.append(("%pass", pass_path))
config.substitutions.append(("%split-file", params.get("zor_split_file", "split-file-14")))
