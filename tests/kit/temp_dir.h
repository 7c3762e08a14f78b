#pragma once
// A new, uniquely named directory under $TMPDIR (or /tmp), removed with all its
// contents when its owner is released. A failed removal is handed to the Watch
// installed on the thread, if any, and is otherwise ignored.
// Errors: Create() throws std::filesystem::filesystem_error.

#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace testkit {

// What the directories made on a thread came to, while a TempDir::Watch is
// installed there: the case runner keeps one per case, to know a case's sandbox
// in what a leftover process carries, and to retry a removal that failed (for
// want of descriptors, say) once the case has let go of its own.
// `created` is also read by the runner stopping the case, under `mutex`.
struct TempDirRecord {
  std::mutex mutex;
  std::vector<std::filesystem::path> created;
  std::vector<std::pair<std::filesystem::path, std::error_code>> unremoved;
};

class TempDir {
 public:
  // Installs `record` for the calling thread while the scope lives.
  class Watch {
   public:
    explicit Watch(TempDirRecord& record);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    TempDirRecord* previous_;
  };

  static TempDir Create(std::string_view prefix);

  // For fixtures whose process may be killed outright (a test driver's time limit
  // sends SIGKILL, which no cleanup survives): the name carries the owner's pid
  // and the pid namespace it means something in, as <prefix><pid>-<ns>-XXXXXX, and
  // the first call in a process removes the folders of that prefix whose owner is
  // gone; those of another pid namespace, which it cannot tell, stay.
  static TempDir CreateOwned(std::string_view prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // Absolute.
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void Remove() noexcept;

  std::filesystem::path path_;
};

}  // namespace testkit
