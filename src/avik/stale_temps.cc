/*
 * Clears temp files out of an open directory, judging each by the pid in its name and by its age.
 * Sweep does the walk and the unlinking; the public functions hand it a directory and a predicate
 * that says which names are temps there. SweepStaleTemps sweeps a perch in two passes, first its
 * tmp/ and then the perch folder itself. An entry that cannot be examined is skipped.
 */
#include "stale_temps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "file_io.h"
#include "message_store.h"
#include "perch_record.h"
#include "wall_clock.h"

namespace avik {
namespace {

// The pid in the last field but one of a temp name, or 0.
int64_t WriterPid(std::string_view name) {
  size_t last = name.rfind('.');
  if (last == std::string_view::npos || last == 0) return 0;
  size_t before = name.rfind('.', last - 1);
  std::string_view field = name.substr(before + 1, last - before - 1);
  if (before == std::string_view::npos) field = name.substr(0, last);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), pid);
  // The whole field must be a number: "42x", or a value too big for 64 bits, gives 0, which Sweep
  // takes as no pid.
  return ec == std::errc() && end == field.data() + field.size() ? pid : 0;
}

// Removes the entries of dir_fd that `is_temp` accepts and whose writer is gone
// or that are older than max_age_seconds. Names without a pid go by age alone.
template <typename Predicate>
void Sweep(int dir_fd, int64_t max_age_seconds, Predicate is_temp) {
  // Reopened through "." so that closedir closes this descriptor while the caller's dir_fd stays
  // open with its own read position.
  UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = fd.valid() ? ::fdopendir(fd.get()) : nullptr;
  if (dir == nullptr) return;
  fd.Release();  // owned by dir now
  int64_t now = NowSeconds();
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !is_temp(name)) continue;
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    int64_t pid = WriterPid(name);
    // With a limit of 3600, a live writer's file aged 3600 seconds stays and one aged 3601 goes.
    if ((pid > 0 && !IsProcessAlive(pid)) || now - st.st_mtime > max_age_seconds) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

bool IsReplacedTemp(std::string_view name, std::string_view file_name) {
  // The 6 is the leading dot plus ".tmp.", and something must follow them: ".ready.tmp.7.ab"
  // matches, ".ready.tmp." does not.
  return name.size() > file_name.size() + 6 && name[0] == '.' &&
         name.substr(1, file_name.size()) == file_name &&
         name.substr(1 + file_name.size(), 5) == ".tmp.";
}

}  // namespace

void SweepTempDir(int dir_fd, int64_t max_age_seconds) {
  Sweep(dir_fd, max_age_seconds, [](std::string_view name) { return name[0] != '.'; });
}

void SweepStaleTemps(int perch_fd, int64_t max_age_seconds) {
  UniqueFd dir = TryOpenDirAt(perch_fd, kTempDir);
  if (dir.valid()) SweepTempDir(dir.get(), max_age_seconds);
  Sweep(perch_fd, max_age_seconds, [](std::string_view name) {
    return IsReplacedTemp(name, "info.json") || IsReplacedTemp(name, "ready");
  });
}

void SweepReplacedTemps(int dir_fd, std::string_view file_name, int64_t max_age_seconds) {
  Sweep(dir_fd, max_age_seconds,
        [&](std::string_view name) { return IsReplacedTemp(name, file_name); });
}

}  // namespace avik
