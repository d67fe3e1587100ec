// Tests of the kernel-module image check, on real module bytes and on
// damaged copies of them.
#include "simdevice/src/elf_image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>

#include "simdevice/tests/sim_driver.h"

namespace simdevice {
namespace {

std::vector<unsigned char> module_bytes() {
  return simdevice_test::read_file(simdevice_test::kernel_module("test_kernels"));
}

TEST(ElfImage, ExtentOfARealModuleIsItsFileSize) {
  auto bytes = module_bytes();
  auto extent = shared_object_extent(bytes.data(), bytes.size());
  ASSERT_TRUE(extent.has_value());
  EXPECT_EQ(*extent, bytes.size());
  // Unknown size: the same extent comes from the headers alone.
  EXPECT_EQ(shared_object_extent(bytes.data(), SIZE_MAX), extent);
}

TEST(ElfImage, ShortOrForeignInputIsRejectedWithinItsBytes) {
  // Each buffer is exactly as long as stated: reading past it would be
  // caught by the sanitizer builds.
  struct {
    const char* what;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"empty", {}},
      {"one NUL", {0}},
      {"not the magic", {'M', 'Z', 0x90, 0}},
      {"magic only", {0x7f, 'E', 'L', 'F'}},
      {"magic and part of a header", {0x7f, 'E', 'L', 'F', ELFCLASS64, ELFDATA2LSB, 1, 0}},
  };
  for (auto& c : cases) {
    auto copy = std::make_unique<unsigned char[]>(c.bytes.size() + 1);
    if (!c.bytes.empty()) std::memcpy(copy.get(), c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(shared_object_extent(copy.get(), c.bytes.size()).has_value()) << c.what;
  }
  EXPECT_FALSE(shared_object_extent(nullptr, SIZE_MAX).has_value());
  // Text is refused at its first byte, whatever follows.
  EXPECT_FALSE(shared_object_extent(reinterpret_cast<const unsigned char*>("hello"), SIZE_MAX).has_value());
}

TEST(ElfImage, DamagedHeadersAreRejected) {
  auto good = module_bytes();
  Elf64_Ehdr eh;
  std::memcpy(&eh, good.data(), sizeof eh);
  auto with = [&](auto edit) {
    auto bytes = good;
    Elf64_Ehdr h = eh;
    edit(h);
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
  };
  struct {
    const char* what;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"32-bit class", with([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; })},
      {"big endian", with([](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; })},
      {"executable", with([](Elf64_Ehdr& h) { h.e_type = ET_EXEC; })},
      {"other machine", with([](Elf64_Ehdr& h) { h.e_machine = EM_RISCV; })},
      {"no program headers", with([](Elf64_Ehdr& h) { h.e_phnum = 0; })},
      {"program headers overflow", with([](Elf64_Ehdr& h) { h.e_phoff = UINT64_MAX - 8; })},
      {"program headers past the end", with([](Elf64_Ehdr& h) { h.e_phoff = 1 << 30; })},
      {"sections past the end", with([](Elf64_Ehdr& h) { h.e_shoff += 4096; })},
      {"sections overflow", with([](Elf64_Ehdr& h) { h.e_shoff = UINT64_MAX; })},
      {"odd section entry size", with([](Elf64_Ehdr& h) { h.e_shentsize = 12; })},
  };
  for (auto& c : cases)
    EXPECT_FALSE(shared_object_extent(c.bytes.data(), c.bytes.size()).has_value()) << c.what;

  // A segment that claims bytes beyond the file.
  auto bytes = good;
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, bytes.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    ph.p_filesz = ph.p_memsz = bytes.size() * 2;
    std::memcpy(bytes.data() + eh.e_phoff + i * sizeof ph, &ph, sizeof ph);
    break;
  }
  EXPECT_FALSE(shared_object_extent(bytes.data(), bytes.size()).has_value());
  // A truncated copy of a good module.
  EXPECT_FALSE(shared_object_extent(good.data(), good.size() / 2).has_value());
}

}  // namespace
}  // namespace simdevice
