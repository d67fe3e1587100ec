/*
 * Exercises the host allocator's allocation, reallocation, release and failure report. Every block
 * is resized and released with the size and alignment it currently has, which each test has to
 * keep track of itself.
 */
#include "host/src/allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool aligned(const void* p, size_t align) { return reinterpret_cast<uintptr_t>(p) % align == 0; }

TEST(HostAllocator, BlocksHonourEveryPowerOfTwoAlignment) {
  for (size_t align : {1, 2, 8, 16, 32, 64, 256, 4096}) {
    // Most of these sizes are not multiples of the larger alignments, so alignment must not depend
    // on a rounded size.
    for (size_t size : {1, 3, 100, 5000}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " align " << align);
      void* p = host_alloc(size, align);
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(aligned(p, align));
      std::memset(p, 0xAB, size);  // the whole block is usable
      host_dealloc(p, size, align);
    }
  }
}

TEST(HostAllocator, ReallocKeepsContentsAndAlignmentWhenGrowingAndShrinking) {
  for (size_t align : {1, 16, 64, 4096}) {
    SCOPED_TRACE(testing::Message() << "align " << align);
    auto* p = static_cast<unsigned char*>(host_alloc(100, align));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i) p[i] = static_cast<unsigned char>(i);
    auto* q = static_cast<unsigned char*>(host_realloc(p, 100, align, 10000));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(aligned(q, align));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(q[i], i);
    // Shrinking keeps only the first 20 bytes, so only those are compared, and the block is then
    // released as 20 bytes.
    auto* r = static_cast<unsigned char*>(host_realloc(q, 10000, align, 20));
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(aligned(r, align));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(r[i], i);
    host_dealloc(r, 20, align);
  }
}

TEST(HostAllocator, FailedRequestsReturnNullAndLeaveTheOldBlock) {
  // Rounding this size up to a multiple of 64 would overflow: adding 63 wraps round to 54.
  EXPECT_EQ(host_alloc(SIZE_MAX - 8, 64), nullptr);
  EXPECT_EQ(host_alloc(16, 3), nullptr);  // not a power of two
  auto* p = static_cast<unsigned char*>(host_alloc(8, 64));
  ASSERT_NE(p, nullptr);
  p[0] = 7;
  // After a failed reallocation the caller still owns the old block, hence the release below with
  // the old size 8.
  EXPECT_EQ(host_realloc(p, 8, 64, SIZE_MAX - 8), nullptr);
  EXPECT_EQ(p[0], 7);
  host_dealloc(p, 8, 64);
}

TEST(HostAllocatorDeathTest, AllocErrorReportsTheRequestAndAborts) {
  // The pattern is a regular expression matched against the dying process's standard error, so the
  // literal parentheses are escaped.
  EXPECT_DEATH(host_alloc_error(12345, 8), "memory allocation of 12345 bytes \\(alignment 8\\) failed");
}

}  // namespace
