#include "rerun_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <sstream>
#include <system_error>

#include "fd.h"
#include "run_error.h"

namespace testkit {
namespace {

constexpr std::string_view kHeader = "# cases that passed when they last ran (--rerun-failed)";
constexpr std::string_view kIncomplete = "# incomplete: a run took the cases below this line out";

std::string Failed(const std::string& step, const std::filesystem::path& path, int err) {
  return ErrnoError(step + " " + path.string(), err).what();
}

// Takes `lock` on the open record, held until `fd` closes; "" or why not.
std::string Lock(const Fd& fd, const std::filesystem::path& path, int lock) {
  while (::flock(fd.get(), lock) != 0) {
    if (errno != EINTR) return Failed("cannot lock", path, errno);
  }
  return "";
}

// The record in `fd`; nullopt when it is empty or not a record.
std::optional<RerunRecord> Parse(const Fd& fd) {
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::nullopt;
  std::istringstream in(ReadAll(fd));
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
  RerunRecord record;
  while (std::getline(in, line)) {
    if (line == kIncomplete) {
      record.incomplete = true;
    } else if (!line.empty() && line[0] != '#') {
      record.passed.insert(line);
    }
  }
  return record;
}

// Replaces the contents of `fd` with `record`. Truncated first, so a write cut
// short leaves a prefix of the new list: fewer passes, never a stale one.
std::string Store(const Fd& fd, const std::filesystem::path& path, const RerunRecord& record) {
  std::string text = std::string(kHeader) + '\n';
  if (record.incomplete) text += std::string(kIncomplete) + '\n';
  for (const std::string& name : record.passed) text += name + '\n';
  if (::ftruncate(fd.get(), 0) != 0) return Failed("cannot write", path, errno);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::pwrite(fd.get(), text.data() + done, text.size() - done,
                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      // Whatever part was written vouches for nothing.
      (void)::ftruncate(fd.get(), 0);
      return Failed("cannot write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  return "";
}

std::string Update(const std::filesystem::path& path,
                   const std::function<void(RerunRecord&)>& change) {
  if (path.empty()) return "";
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return Failed("cannot open", path, errno);
  if (std::string error = Lock(fd, path, LOCK_EX); !error.empty()) return error;
  RerunRecord record = Parse(fd).value_or(RerunRecord{});
  change(record);
  return Store(fd, path, record);
}

}  // namespace

std::filesystem::path RerunRecordPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  exe += ".last-run";
  return exe;
}

std::optional<RerunRecord> ReadRerunRecord(const std::filesystem::path& path, std::string& why) {
  const std::string none = "no record of an earlier run";
  if (path.empty()) {
    why = none;
    return std::nullopt;
  }
  // Opened for writing, though only read: a record this user cannot update says
  // nothing of the runs that could not update it.
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    why = err == ENOENT ? none
                        : "cannot trust the record, as this user cannot update it: " +
                              Failed("cannot open", path, err);
    return std::nullopt;
  }
  if (std::string error = Lock(fd, path, LOCK_SH); !error.empty()) {
    why = "cannot trust the record: " + error;
    return std::nullopt;
  }
  std::optional<RerunRecord> record = Parse(fd);
  if (!record) why = none;
  return record;
}

std::string RecordRunStarting(const std::filesystem::path& path,
                              const std::set<std::string>& starting) {
  return Update(path, [&](RerunRecord& record) {
    for (const std::string& name : starting) record.passed.erase(name);
    record.incomplete = true;
  });
}

std::string RecordRunEnded(const std::filesystem::path& path, const std::set<std::string>& passed,
                           const std::set<std::string>& not_passed) {
  return Update(path, [&](RerunRecord& record) {
    record.passed.insert(passed.begin(), passed.end());
    for (const std::string& name : not_passed) record.passed.erase(name);
    record.incomplete = false;
  });
}

}  // namespace testkit
