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

  seal_module.py MODULE                  seals MODULE
  seal_module.py --checked CHECKED MODULE
      puts CHECKED (the same kernels built with the access checks), sealed,
      into MODULE as the contents of a new section .zor_checked (a file
      section, not mapped), and seals MODULE, whose seal then covers it. The
      simulated device loads that checked build in its checking mode,
      whether the module is loaded from a file or from memory.
"""
import hashlib
import struct
import sys

MAGIC = b"ZORSEAL\0"
DIGEST = 32
PAD_AT, PAD_LEN = 9, 7
PT_LOAD, PT_DYNAMIC = 1, 2
SHT_PROGBITS = 1
SHN_LORESERVE = 0xFF00
CHECKED_SECTION = b".zor_checked"
SHDR = struct.Struct("<IIQQQQIIQQ")  # Elf64_Shdr


def extent(data):
    phoff, shoff = struct.unpack_from("<QQ", data, 0x20)
    phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", data, 0x36)
    end = max(64, phoff + phnum * phentsize, shoff + shnum * shentsize)
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", data, phoff + i * phentsize)
        if p_type in (PT_LOAD, PT_DYNAMIC):
            end = max(end, p_offset + p_filesz)
    return end


def section_headers(data):
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    if shentsize != SHDR.size or shnum == 0 or shstrndx >= shnum:
        raise SystemExit("unexpected section header table")
    return shoff, shnum, shstrndx


def section_name(data, strings, name):
    return bytes(data[strings + name:data.index(b"\0", strings + name)])


def find_section(data, wanted):
    shoff, shnum, shstrndx = section_headers(data)
    strings = SHDR.unpack_from(data, shoff + shstrndx * SHDR.size)[4]
    for i in range(shnum):
        header = SHDR.unpack_from(data, shoff + i * SHDR.size)
        if section_name(data, strings, header[0]) == wanted:
            return header[4], header[5]
    return None


def seal_section(data):
    found = find_section(data, b".zor_seal")
    if found is None:
        raise SystemExit("no .zor_seal section: build the module with kernels/zor_kernel.h")
    return found


def embed(data, payload):
    """data with payload as the contents of a new non-allocated section.

    Everything the loader maps stays where it is: the payload and a longer
    copy of the section-name table go after the last section, and the
    section header table, with one more entry, after them. The old name
    table's bytes are left in place, unused."""
    shoff, shnum, shstrndx = section_headers(data)
    if shoff + shnum * SHDR.size != len(data):
        raise SystemExit("the section header table is not at the end of the file")
    if shnum + 1 >= SHN_LORESERVE:
        raise SystemExit("too many sections")
    if find_section(data, CHECKED_SECTION) is not None:
        raise SystemExit("the module already carries a checked build")
    headers = [list(SHDR.unpack_from(data, shoff + i * SHDR.size)) for i in range(shnum)]
    names = headers[shstrndx]
    name_table = bytes(data[names[4]:names[4] + names[5]])

    def align(out, to):
        out += bytes(-len(out) % to)

    out = bytearray(data[:shoff])
    align(out, 16)
    payload_at = len(out)
    out += payload
    names[4], names[5] = len(out), len(name_table) + len(CHECKED_SECTION) + 1
    out += name_table + CHECKED_SECTION + b"\0"
    align(out, 8)
    headers.append([len(name_table), SHT_PROGBITS, 0, 0, payload_at, len(payload), 0, 0, 16, 0])
    new_shoff = len(out)
    for header in headers:
        out += SHDR.pack(*header)
    struct.pack_into("<Q", out, 0x28, new_shoff)
    struct.pack_into("<H", out, 0x3C, len(headers))
    return out


def check_elf(path, data):
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise SystemExit(f"{path}: not a 64-bit little-endian ELF file")


def seal(path, data):
    """data sealed (a bytearray of the whole file)."""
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
    return data


def read(path):
    data = bytearray(open(path, "rb").read())
    check_elf(path, data)
    return data


def main(args):
    if len(args) == 1 and not args[0].startswith("-"):
        path = args[0]
        data = seal(path, read(path))
        open(path, "wb").write(data)
    elif len(args) == 3 and args[0] == "--checked":
        checked_path, path = args[1], args[2]
        # Sealed here as it goes in; the file itself is left as it is.
        checked = seal(checked_path, read(checked_path))
        data = read(path)
        try:
            data = embed(data, bytes(checked))
        except SystemExit as e:
            raise SystemExit(f"{path}: {e}")
        data = seal(path, data)
        open(path, "wb").write(data)
    else:
        raise SystemExit("usage: seal_module.py MODULE | seal_module.py --checked CHECKED MODULE")


if __name__ == "__main__":
    main(sys.argv[1:])
