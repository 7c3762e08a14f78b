#pragma once
// Process-level test fixture: runs the built avik (AVIK_BINARY) in a temporary
// home, with HOME and QVT_HOME pointing into it and AVIK_SESSION_ID removed.
// Only *_test.cc files include this.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fd.h"
#include "temp_dir.h"

namespace avik {

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Reads exactly `n` bytes from a poll's output (fewer at the end of the stream).
inline std::string ReadBytes(const testkit::Fd& fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd.get(), out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Up to `n` bytes of `fd`, or what came within `limit`.
inline std::string ReadWithin(const testkit::Fd& fd, size_t n, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    struct pollfd pfd = {fd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t r = ::read(fd.get(), buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() : home_(testkit::TempDir::CreateOwned("avik-tool-")) {}

  std::string home() const { return home_.path().string(); }
  std::string perch(const std::string& id) const { return home() + "/.qvt/avikery/" + id; }

  testkit::Command Avik(const std::vector<std::string>& args) const {
    testkit::Command command;
    command.program = AVIK_BINARY;
    for (const std::string& arg : args) command.Arg(arg);
    command.Env("HOME", home()).Env("QVT_HOME", home() + "/.qvt").Unset("AVIK_SESSION_ID");
    return command;
  }
  testkit::RunResult Run(const std::vector<std::string>& args,
                         std::optional<std::string> input = std::nullopt) const {
    testkit::Command command = Avik(args);
    if (input) command.Input(*input);
    return testkit::Run(command);
  }
  testkit::Child Start(const std::vector<std::string>& args) const {
    return testkit::Spawn(Avik(args));
  }

  // Entries in `dir`; 0 when it does not exist.
  static size_t CountEntries(const std::string& dir) {
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }

  // Waits up to `limit` for `done` to hold; returns whether it did.
  template <typename Predicate>
  static bool WaitFor(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // A poll that registered its perch has its watch set a moment later; this gives
  // it that moment so the test exercises the waiting path, not the first scan.
  void WaitUntilPolling(const std::string& id) const {
    // A poll holds a shared lock on `polling` once it has read its registration;
    // `ready` alone shows only that setup ran, and a stop before the poll reads
    // it is a missing perch, not a stop.
    std::string lock = perch(id) + "/polling";
    ASSERT_TRUE(WaitFor([&] {
      testkit::Fd fd(::open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

 private:
  testkit::TempDir home_;
};

}  // namespace avik
