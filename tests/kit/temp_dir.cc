/*
 * Makes directories with mkdtemp and deletes them when their handle is released. A new path is
 * registered with exit_cleanup and, if the thread has a watch, in that watch's record; it leaves
 * exit_cleanup only once its removal has succeeded. Owned directories take the same path with an
 * owner tag in the name, after a sweep of those left by owners that are gone.
 */
#include "temp_dir.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "exit_cleanup.h"
#include "owner_tag.h"

namespace testkit {
namespace {

thread_local TempDirRecord* current_record = nullptr;

std::filesystem::path TempBase() {
  const char* tmpdir = std::getenv("TMPDIR");
  // An absolute path stays valid if the process changes directory later. An empty TMPDIR counts as
  // unset.
  return std::filesystem::absolute((tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp");
}

void SweepAbandoned(const std::filesystem::path& base, std::string_view prefix) noexcept {
  const unsigned long long own_namespace = OwnPidNamespace();
  std::error_code error;
  for (std::filesystem::directory_iterator it(base, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    // For prefix "kit-retry-", the name "kit-retry-12-34-Ab12Cd" hands "12-34-Ab12Cd" to
    // OwnerGone.
    if (!name.starts_with(prefix) || !OwnerGone(std::string_view(name).substr(prefix.size()), own_namespace)) {
      continue;
    }
    struct stat st;
    // lstat does not follow links, so a symlink with a matching name is skipped, as is another
    // user's directory.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace

// Watches nest: each restores the one before it, so they must end in reverse order on the thread
// that made them.
TempDir::Watch::Watch(TempDirRecord& record) : previous_(current_record) {
  current_record = &record;
}

TempDir::Watch::~Watch() {
  current_record = previous_;
}

TempDir TempDir::CreateOwned(std::string_view prefix) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> swept;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // True for the first call with a prefix. Sweeping under the lock makes other threads wait
    // until it is done.
    if (swept.emplace(prefix).second) SweepAbandoned(TempBase(), prefix);
  }
  return Create(std::string(prefix) + OwnerTag());
}

TempDir TempDir::Create(std::string_view prefix) {
  std::string pattern = (TempBase() / prefix).string() + "XXXXXX";
  // mkdtemp replaces the six X's in place, so `pattern` holds the real path from here on.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot create a temporary directory", pattern,
                                            std::error_code(errno, std::generic_category()));
  }
  TempDir dir{std::filesystem::path(pattern)};
  exit_cleanup::AddPath(pattern);
  // Should the record fail, the directory goes with `dir`.
  if (current_record != nullptr) {
    std::lock_guard lock(current_record->mutex);
    current_record->created.push_back(dir.path());
  }
  return dir;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // A self-move would otherwise delete the directory it is meant to keep.
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  Remove();
}

void TempDir::Remove() noexcept {
  if (path_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  // The failure goes to the watch of the releasing thread, which need not be the one that created
  // the directory.
  if (error && current_record != nullptr) {
    try {
      current_record->unremoved.emplace_back(path_, error);
    } catch (const std::bad_alloc&) {
      // Out of memory as well: the folder stays, as it would without a watch.
    }
  }
  // One that stays is still the second signal's to remove.
  if (!error) exit_cleanup::RemovePath(path_.string());
  // Cleared even after a failure, so this object never tries again.
  path_.clear();
}

}  // namespace testkit
