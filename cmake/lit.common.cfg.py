# What every zor lit suite shares, loaded by each suite's lit.cfg.py once
# it has set its name, suffixes and source root: shell tests, output under
# zor_exec_root and FileCheck. (It runs with globals of its own: each
# suite reads its parameters itself.)
import os

import lit.formats

config.test_format = lit.formats.ShTest(execute_external=False)

params = lit_config.params
config.test_exec_root = params.get("zor_exec_root", os.path.join(config.test_source_root, "Output"))
config.substitutions.append(("%FileCheck", params.get("zor_filecheck", "FileCheck-14")))
