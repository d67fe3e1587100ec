#!/usr/bin/env python3
"""Seals a CPU kernel module in place.

The simulated device loads only sealed modules, so that damaged or foreign
bytes never reach the dynamic loader. A seal has two digests (BLAKE2b-256):
- the body digest, in the module's .zor_seal section (laid out by
  zor_kernel.h after 8 bytes of magic): over the module's extent as its
  headers give it (headers, section table, loadable and dynamic segments;
  for a linker's output the whole file), taken with this digest and the
  ELF identification padding zeroed;
- the head digest, its first 7 bytes stored in the ELF identification
  padding (e_ident[9..15]): over the ELF header and program header table,
  taken with that padding zeroed. It lets the device trust the headers
  before it reads anything they point to.
The device zeroes the padding again in the copy it hands to the loader.
"""
import hashlib
import struct
import sys

MAGIC = b"ZORSEAL\0"
DIGEST = 32
PAD_AT, PAD_LEN = 9, 7
PT_LOAD, PT_DYNAMIC = 1, 2


def extent(data):
    phoff, shoff = struct.unpack_from("<QQ", data, 0x20)
    phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", data, 0x36)
    end = max(64, phoff + phnum * phentsize, shoff + shnum * shentsize)
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", data, phoff + i * phentsize)
        if p_type in (PT_LOAD, PT_DYNAMIC):
            end = max(end, p_offset + p_filesz)
    return end


def seal_section(data):
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    def header(i):
        name, _, _, _, offset, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
        return name, offset, size
    _, strings, _ = header(shstrndx)
    for i in range(shnum):
        name, offset, size = header(i)
        end = data.index(b"\0", strings + name)
        if data[strings + name:end] == b".zor_seal":
            return offset, size
    raise SystemExit("no .zor_seal section: build the module with kernels/zor_kernel.h")


def main(path):
    data = bytearray(open(path, "rb").read())
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise SystemExit(f"{path}: not a 64-bit little-endian ELF file")
    offset, size = seal_section(data)
    if size != len(MAGIC) + DIGEST or data[offset:offset + len(MAGIC)] != MAGIC:
        raise SystemExit(f"{path}: malformed .zor_seal section")
    digest_at = offset + len(MAGIC)
    data[PAD_AT:PAD_AT + PAD_LEN] = bytes(PAD_LEN)
    data[digest_at:digest_at + DIGEST] = bytes(DIGEST)
    n = extent(data)
    if n != len(data):
        raise SystemExit(f"{path}: headers cover {n} bytes of {len(data)}")
    data[digest_at:digest_at + DIGEST] = hashlib.blake2b(bytes(data[:n]), digest_size=DIGEST).digest()
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    head = bytes(data[:phoff + phnum * phentsize])
    data[PAD_AT:PAD_AT + PAD_LEN] = hashlib.blake2b(head, digest_size=DIGEST).digest()[:PAD_LEN]
    open(path, "wb").write(data)


if __name__ == "__main__":
    main(sys.argv[1])
