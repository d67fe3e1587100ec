#!/usr/bin/env python3
"""Checks that a CPU kernel module and its PTX name the same kernels and globals.

Usage: check_ptx_names.py MODULE.so MODULE.ptx

The driver finds a kernel or global by the name nvcc gives it in PTX; the
CPU module must export a descriptor (zor_kernel_<name>) for every PTX entry
and no other, and a global (zor_global_<name>) for every PTX global.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from register_kernels import symbols  # noqa: E402


def main():
    so, ptx = sys.argv[1], sys.argv[2]
    text = open(ptx).read()
    entries = set(re.findall(r"^\s*(?:\.visible\s+)?\.entry\s+([A-Za-z_$][\w$]*)\s*\(", text, re.M))
    globals_ = set(re.findall(r"^\s*(?:\.visible\s+)?\.(?:global|const)\s+(?:\.align\s+\d+\s+)?\.\w+\s+([A-Za-z_$][\w$]*)",
                              text, re.M))
    exported = {name for name, *_ in symbols(so)}
    kernels = {n[len("zor_kernel_"):] for n in exported if n.startswith("zor_kernel_")}
    cpu_globals = {n[len("zor_global_"):] for n in exported if n.startswith("zor_global_")}
    problems = []
    if entries != kernels:
        problems.append(f"kernels only in PTX: {sorted(entries - kernels)}; only in the CPU module: {sorted(kernels - entries)}")
    if not globals_ <= cpu_globals:
        problems.append(f"globals of the PTX missing from the CPU module: {sorted(globals_ - cpu_globals)}")
    if not entries:
        problems.append("no kernels in the PTX")
    if problems:
        print(f"{so} and {ptx} differ:\n  " + "\n  ".join(problems))
        return 1
    print(f"{len(entries)} kernels and {len(globals_)} globals named alike")
    return 0


if __name__ == "__main__":
    sys.exit(main())
