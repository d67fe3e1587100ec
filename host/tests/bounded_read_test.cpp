// Reading @FILE arguments: any kind of file, within a size cap and a time
// limit.
#include "host/src/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "host/tests/test_support.h"

namespace zor::host {
namespace {

using std::chrono::milliseconds;

TEST(ReadBounded, RegularFilesAreReadWholeUpToTheCap) {
  testing_support::ScratchDir dir;
  const std::string bytes("a\0b\xff\n", 5);
  const std::string path = dir.write("f", bytes);
  EXPECT_EQ(read_bounded(path, {5, std::nullopt}).value(), bytes);
  EXPECT_EQ(read_bounded(dir.write("empty", ""), {0, std::nullopt}).value(), "");
  auto over = read_bounded(path, {4, std::nullopt});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().failure, ReadFailure::kTooLarge);
  EXPECT_EQ(over.error().reason, "it holds more than 4 bytes");
  auto missing = read_bounded(dir.file("none"), {5, std::nullopt});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().failure, ReadFailure::kSystem);
  EXPECT_EQ(missing.error().error_number, ENOENT);
}

TEST(ReadBounded, AnEndlessDeviceStopsAtTheCap) {
  auto zero = read_bounded("/dev/zero", {100000, std::nullopt});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().failure, ReadFailure::kTooLarge);
  // Time limits apply as well, though the cap comes first here.
  auto timed = read_bounded("/dev/zero", {100000, milliseconds(60000)});
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().failure, ReadFailure::kTooLarge);
}

TEST(ReadBounded, AFifoIsReadToItsWritersEndAndTimesOutWithoutOne) {
  testing_support::ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // No writer ever comes: the time limit ends the wait.
  auto nobody = read_bounded(fifo, {1000, milliseconds(200)});
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(nobody.error().failure, ReadFailure::kTimedOut);
  EXPECT_EQ(nobody.error().reason, "it did not end within 200 ms");

  // A writer that comes later, writes in two parts and closes.
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "{\"a\":", 5), 5);
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(::write(fd, "1}", 2), 2);
    ::close(fd);
  });
  auto read = read_bounded(fifo, {1000, milliseconds(60000)});
  writer.join();
  ASSERT_TRUE(read.ok()) << read.error().reason;
  EXPECT_EQ(read.value(), "{\"a\":1}");

  // A writer that stalls with the FIFO open: the time limit again.
  std::thread staller([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    std::this_thread::sleep_for(milliseconds(600));
    ::close(fd);
  });
  auto stalled = read_bounded(fifo, {1000, milliseconds(300)});
  staller.join();
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().failure, ReadFailure::kTimedOut);
}

}  // namespace
}  // namespace zor::host
