#include "temp_dir.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "exit_cleanup.h"

namespace testkit {
namespace {

thread_local TempDirRecord* current_record = nullptr;

std::filesystem::path TempBase() {
  const char* tmpdir = std::getenv("TMPDIR");
  return std::filesystem::absolute((tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp");
}

// The pid namespace this process sees pids in, as an owned folder's name carries
// it: a pid from another one (a container sharing /tmp) names some other process
// here, or none. 0 when /proc does not say.
unsigned long long OwnPidNamespace() {
  struct stat st;
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

// `text` as a decimal number of at most `digits` digits; nullopt otherwise.
std::optional<unsigned long long> Number(std::string_view text, size_t digits) {
  if (text.empty() || text.size() > digits) return std::nullopt;
  unsigned long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// `rest` is "<pid>-<pid namespace>-XXXXXX", or "<pid>-XXXXXX" as older runs (or a
// system without /proc) named it. A pid that cannot be told apart from a live one
// (another user's, say) counts as alive, and so does one from another pid
// namespace, which nothing here can vouch for: a folder stays rather than be
// taken from under its owner.
bool OwnerGone(std::string_view rest, unsigned long long own_namespace) {
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  const std::optional<unsigned long long> pid = Number(rest.substr(0, dash), 10);
  if (!pid || *pid == 0 || *pid > 0x7fffffff || *pid == static_cast<unsigned long long>(::getpid())) {
    return false;
  }
  const std::string_view tail = rest.substr(dash + 1);
  if (const size_t second = tail.find('-'); second != std::string_view::npos) {
    const std::optional<unsigned long long> ns = Number(tail.substr(0, second), 20);
    if (!ns || *ns != own_namespace) return false;
  }
  return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

void SweepAbandoned(const std::filesystem::path& base, std::string_view prefix) noexcept {
  const unsigned long long own_namespace = OwnPidNamespace();
  std::error_code error;
  for (std::filesystem::directory_iterator it(base, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !OwnerGone(std::string_view(name).substr(prefix.size()), own_namespace)) {
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace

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
    if (swept.emplace(prefix).second) SweepAbandoned(TempBase(), prefix);
  }
  std::string owned = std::string(prefix) + std::to_string(::getpid()) + "-";
  if (const unsigned long long ns = OwnPidNamespace(); ns != 0) owned += std::to_string(ns) + "-";
  return Create(owned);
}

TempDir TempDir::Create(std::string_view prefix) {
  std::string pattern = (TempBase() / prefix).string() + "XXXXXX";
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
  if (error && current_record != nullptr) {
    try {
      current_record->unremoved.emplace_back(path_, error);
    } catch (const std::bad_alloc&) {
      // Out of memory as well: the folder stays, as it would without a watch.
    }
  }
  // One that stays is still the second signal's to remove.
  if (!error) exit_cleanup::RemovePath(path_.string());
  path_.clear();
}

}  // namespace testkit
