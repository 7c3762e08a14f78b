#include "temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "exit_cleanup.h"

namespace testkit {
namespace {

thread_local TempDirRecord* current_record = nullptr;

}  // namespace

TempDir::Watch::Watch(TempDirRecord& record) : previous_(current_record) {
  current_record = &record;
}

TempDir::Watch::~Watch() {
  current_record = previous_;
}

TempDir TempDir::Create(std::string_view prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path base = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
  std::string pattern = (std::filesystem::absolute(base) / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::filesystem::filesystem_error("cannot create a temporary directory", pattern,
                                            std::error_code(errno, std::generic_category()));
  }
  TempDir dir{std::filesystem::path(pattern)};
  exit_cleanup::AddPath(pattern);
  // Should the record fail, the directory goes with `dir`.
  if (current_record != nullptr) current_record->created.push_back(dir.path());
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
