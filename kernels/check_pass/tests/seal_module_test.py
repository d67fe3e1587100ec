#!/usr/bin/env python3
"""seal_module.py --checked on bad input: a clear message, a failing status,
and the module left byte for byte as it was.

  seal_module_test.py SEAL_MODULE_PY MODULE_WITH_CHECKED_BUILD MODULE_WITHOUT CHECKED_BUILD FOREIGN_ELF
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SEAL, WITH, WITHOUT, CHECKED, FOREIGN = sys.argv[1:6]


class SealChecked(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def copy(self, path, name):
        out = os.path.join(self.dir, name)
        shutil.copyfile(path, out)
        return out

    def refused(self, args, module, message):
        before = open(module, "rb").read()
        run = subprocess.run([sys.executable, SEAL] + args, capture_output=True, text=True)
        self.assertNotEqual(run.returncode, 0, run.stderr)
        self.assertIn(message, run.stderr)
        self.assertEqual(open(module, "rb").read(), before, "the module was changed")

    def test_bad_input_is_refused_and_changes_nothing(self):
        text = os.path.join(self.dir, "text.so")
        open(text, "wb").write(b"not a module\n")
        cases = [
            ("a module that carries one already", WITH, CHECKED, "already carries a checked build"),
            ("a checked build that is not ELF", WITHOUT, text, "not a 64-bit little-endian ELF file"),
            ("a checked build that is no kernel module", WITHOUT, FOREIGN, "no .zor_seal section"),
            ("a module that is not ELF", text, CHECKED, "not a 64-bit little-endian ELF file"),
        ]
        for what, module, checked, message in cases:
            with self.subTest(what):
                target = self.copy(module, "module.so")
                checked_copy = self.copy(checked, "checked.so")
                self.refused(["--checked", checked_copy, target], target, message)
                self.assertEqual(open(checked_copy, "rb").read(), open(checked, "rb").read(),
                                 "the checked build was changed")

    def test_wrong_arguments_name_the_usage(self):
        target = self.copy(WITHOUT, "module.so")
        for args in (["--checked", target], ["--check", CHECKED, target], [target, target]):
            with self.subTest(args=args):
                self.refused(args, target, "usage: seal_module.py")

    def test_the_checked_build_goes_in_whole_and_the_module_stays_loadable(self):
        target = self.copy(WITHOUT, "module.so")
        subprocess.run([sys.executable, SEAL, "--checked", CHECKED, target], check=True)
        data = open(target, "rb").read()
        checked = open(CHECKED, "rb").read()
        self.assertGreater(len(data), len(open(WITHOUT, "rb").read()) + len(checked) - 1)
        # The section's bytes are the (sealed) checked build; sealing the
        # module again changes nothing.
        sys.path.insert(0, os.path.dirname(SEAL))
        import seal_module
        at, size = seal_module.find_section(bytearray(data), seal_module.CHECKED_SECTION)
        self.assertEqual(data[at:at + size], checked)
        subprocess.run([sys.executable, SEAL, target], check=True)
        self.assertEqual(open(target, "rb").read(), data)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[6:])
