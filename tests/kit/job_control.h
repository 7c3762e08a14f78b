#pragma once
// Ctrl-Z, fg and bg during a run. When the runner is stopped (SIGTSTP, SIGTTIN,
// SIGTTOU) the processes of its cases must stop with it, its clocks must not count
// the time it stood still, and its live line must not stay above the shell's
// prompt; when it continues, all of them resume. Owners attach a pair of hooks:
// the signal thread runs every pause hook, in the order they were attached, before
// the runner stops, and every resume hook, in the reverse order, once it
// continues. A pair attached while paused is paused at once, and one detached
// while paused is resumed.
// Thread-safe; the hooks run under its lock, so Detach() waits for one running.
// No errors: hooks throw nothing.

#include <functional>
#include <mutex>
#include <vector>

namespace testkit {

class JobControl {
 public:
  using Hook = std::function<void()>;

  // `owner` names the pair for Detach().
  void Attach(const void* owner, Hook pause, Hook resume);
  void Detach(const void* owner);
  void Pause();
  void Resume();

 private:
  struct Hooks {
    const void* owner;
    Hook pause;
    Hook resume;
  };
  std::mutex mutex_;
  std::vector<Hooks> hooks_;
  bool paused_ = false;
};

}  // namespace testkit
