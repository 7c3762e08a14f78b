/*
 * Checks ReportFile against real files, a FIFO, a /proc path and a full file system. Most tests
 * open a report with a placeholder, commit the final text, then read the target back and list its
 * folder to see that no temporary file stayed behind. Failures are compared with the whole error
 * message, errno text included.
 */
#include "report_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fd.h"
#include "temp_dir.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;
// With this as `give_up`, Commit has no deadline on a stream that takes no more, so the stream
// tests write only a few bytes.
auto kNever = [] { return false; };

// A file that cannot be opened reads as an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory order is unspecified, so compare the result directly only where one entry is expected.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(ReportFileTest, PlaceholderReplacesAnEarlierReportUntilTheRunEnds) {
  TempDir dir = TempDir::CreateOwned("kit-report-");
  const fs::path path = dir.path() / "r.xml";
  // The temporary stream closes at the end of the statement, so the old text is in the file before
  // Open() runs.
  std::ofstream(path) << "an earlier run's green report";
  ReportFile report;
  std::string error;
  ASSERT_TRUE(report.Open(path.string(), "placeholder", error)) << error;
  EXPECT_EQ(Slurp(path), "placeholder");
  ASSERT_TRUE(report.Commit("final", kNever, error)) << error;
  EXPECT_EQ(Slurp(path), "final");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"r.xml"});
}

TEST(ReportFileTest, FifoWithoutAReaderIsRefusedAtOnceAndOneWithAReaderIsWritten) {
  TempDir dir = TempDir::CreateOwned("kit-report-");
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ReportFile report;
  std::string error;
  EXPECT_FALSE(report.Open(fifo.string(), "placeholder", error));
  EXPECT_EQ(error, "cannot write JUnit report to " + fifo.string() +
                       ": No such device or address (a FIFO that nobody reads)");
  // O_NONBLOCK lets this open return with no writer present. The descriptor must stay open through
  // Commit(), as the FIFO needs a reader to be written.
  Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  ASSERT_TRUE(report.Open(fifo.string(), "placeholder", error)) << error;
  ASSERT_TRUE(report.Commit("final", kNever, error)) << error;
  char got[16] = {};
  // Five bytes are "final" alone: a stream does not get the placeholder. The zeroed buffer ends
  // the string.
  EXPECT_EQ(::read(reader.get(), got, sizeof got), 5);
  EXPECT_EQ(std::string(got), "final");
}

TEST(ReportFileTest, FileNamedThroughProcIsAppendedToNotReplaced) {
  // What `--junit /dev/stdout > all.txt` meets: the console's own file.
  TempDir dir = TempDir::CreateOwned("kit-report-");
  const fs::path console = dir.path() / "all.txt";
  Fd fd(::open(console.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(WriteAll(fd, "console\n"));
  ReportFile report;
  std::string error;
  // Opening this path gives a new file description with its own offset, at 0. Only O_APPEND puts
  // the report after "console\n" instead of over it.
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  ASSERT_TRUE(report.Open(path, "placeholder", error)) << error;
  ASSERT_TRUE(report.Commit("report\n", kNever, error)) << error;
  EXPECT_EQ(Slurp(console), "console\nreport\n");
}

TEST(ReportFileTest, FullDiskLeavesThePlaceholderAndNoTemporaryFile) {
  TempDir dir = TempDir::CreateOwned("kit-report-");
  // Mounting needs privileges that many environments lack, hence the skip.
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  const fs::path path = dir.path() / "r.xml";
  ReportFile report;
  std::string error;
  // Checks from here on are EXPECT, not ASSERT, so a failing one still lets the test reach the
  // unmount.
  EXPECT_TRUE(report.Open(path.string(), "placeholder", error)) << error;
  // 64 KiB cannot fit in 16 KiB, so writing the temporary file fails before the rename and the
  // placeholder stays in place.
  EXPECT_FALSE(report.Commit(std::string(64 * 1024, 'x'), kNever, error));
  EXPECT_EQ(error, "cannot write JUnit report to " + path.string() + ": No space left on device");
  EXPECT_EQ(Slurp(path), "placeholder");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"r.xml"});
  ::umount2(dir.path().c_str(), MNT_DETACH);
}

TEST(ReportFileTest, UnwritableFolderIsNamedWithItsErrno) {
  ReportFile report;
  std::string error;
  // The folder does not exist, so creating the temporary file fails with ENOENT; only EACCES would
  // lead to overwriting in place.
  EXPECT_FALSE(report.Open("/nonexistent-dir/r.xml", "p", error));
  EXPECT_EQ(error, "cannot write JUnit report to /nonexistent-dir/r.xml: No such file or directory");
}

}  // namespace
}  // namespace testkit
