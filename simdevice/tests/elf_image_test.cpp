// Tests of the kernel-module image check, on real sealed modules and on
// damaged copies of them.
#include "simdevice/src/elf_image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "simdevice/tests/sim_driver.h"

namespace simdevice {
namespace {

std::vector<unsigned char> module_bytes(const char* name = "test_kernels") {
  return simdevice_test::read_file(simdevice_test::kernel_module(name));
}

TEST(ModuleImage, ExtentOfASealedModuleIsItsFileSize) {
  for (const char* name : {"test_kernels", "vector_search", "no_finalize"}) {
    auto bytes = module_bytes(name);
    auto extent = sealed_module_extent(bytes.data(), bytes.size());
    ASSERT_TRUE(extent.has_value()) << name;
    EXPECT_EQ(*extent, bytes.size()) << name;
    // Unknown size: the same extent comes from the headers alone.
    EXPECT_EQ(sealed_module_extent(bytes.data(), SIZE_MAX), extent) << name;
  }
}

TEST(ModuleImage, ShortOrForeignInputIsRejectedWithinItsBytes) {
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
    EXPECT_FALSE(sealed_module_extent(copy.get(), c.bytes.size()).has_value()) << c.what;
  }
  EXPECT_FALSE(sealed_module_extent(nullptr, SIZE_MAX).has_value());
  // Text is refused at its first byte, whatever follows.
  EXPECT_FALSE(sealed_module_extent(reinterpret_cast<const unsigned char*>("hello"), SIZE_MAX).has_value());
  // A truncated module.
  auto good = module_bytes();
  EXPECT_FALSE(sealed_module_extent(good.data(), good.size() / 2).has_value());
  EXPECT_FALSE(sealed_module_extent(good.data(), 64).has_value());
}

TEST(ModuleImage, HeaderChangesAreCaughtBeforeTheHeadersAreFollowed) {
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
      {"program headers far away", with([](Elf64_Ehdr& h) { h.e_phoff = 1 << 30; })},
      // Plausible headers that point far beyond the file: refused by the
      // head digest without reading where they point.
      {"section table far away", with([](Elf64_Ehdr& h) { h.e_shoff += 100 << 20; })},
      {"more sections", with([](Elf64_Ehdr& h) { h.e_shnum += 1000; })},
      {"head digest cleared", with([](Elf64_Ehdr& h) { std::memset(h.e_ident + EI_PAD, 0, EI_NIDENT - EI_PAD); })},
  };
  for (auto& c : cases)
    EXPECT_FALSE(sealed_module_extent(c.bytes.data(), c.bytes.size()).has_value()) << c.what;
}

TEST(ModuleImage, AnyChangedByteBreaksTheSeal) {
  auto good = module_bytes();
  // Every 7th byte (and the last) flipped in turn: header, program
  // headers, code, data, section table.
  std::vector<size_t> positions;
  for (size_t at = 0; at < good.size(); at += 7) positions.push_back(at);
  positions.push_back(good.size() - 1);
  for (size_t at : positions) {
    auto bytes = good;
    bytes[at] ^= 0x01;
    ASSERT_FALSE(sealed_module_extent(bytes.data(), bytes.size()).has_value()) << "byte " << at << " changed";
  }
  // Appended bytes are outside the module and do not matter.
  auto longer = good;
  longer.resize(good.size() + 100, 0xcc);
  EXPECT_EQ(sealed_module_extent(longer.data(), longer.size()), good.size());
}

TEST(ModuleImage, AModuleCarriesItsCheckedBuildAsASealedModuleOfItsOwn) {
  auto bytes = module_bytes("test_kernels");
  auto sealed = read_sealed_module(bytes.data(), SIZE_MAX);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->extent, bytes.size());
  ASSERT_NE(sealed->checked_bytes, 0u);
  ASSERT_LE(sealed->checked_at + sealed->checked_bytes, bytes.size());
  const unsigned char* checked = bytes.data() + sealed->checked_at;
  EXPECT_EQ(sealed_module_extent(checked, sealed->checked_bytes), sealed->checked_bytes);
  // It names a module of its own, and carries no further build.
  auto inner = read_sealed_module(checked, sealed->checked_bytes);
  ASSERT_TRUE(inner.has_value());
  EXPECT_NE(std::memcmp(inner->digest, sealed->digest, sizeof inner->digest), 0);
  EXPECT_EQ(inner->checked_bytes, 0u);
  // The module's seal covers it: a changed byte inside breaks the module.
  bytes[sealed->checked_at + sealed->checked_bytes / 2] ^= 0x01;
  EXPECT_FALSE(read_sealed_module(bytes.data(), bytes.size()).has_value());

  // A module built without one.
  auto plain = module_bytes("unchecked_fixtures");
  auto none = read_sealed_module(plain.data(), plain.size());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->checked_bytes, 0u);
}

TEST(ModuleImage, UnsealedSharedObjectsAreRejected) {
  // The simulated device is an ELF shared object, but no sealed module.
  auto other = simdevice_test::read_file(SIMDEVICE_LIBRARY);
  EXPECT_FALSE(sealed_module_extent(other.data(), other.size()).has_value());
}

}  // namespace
}  // namespace simdevice
