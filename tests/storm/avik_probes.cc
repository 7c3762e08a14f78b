/*
 * Runs avik commands where one perch, or the root above them, is unfit, and judges them by exit
 * code, output and what they leave on disk. CrowdProbe spoils one perch among several in the
 * round's own tree, checks list and stop in turn and then mends the perch. RootProbe builds a
 * separate home with an unfit root and expects each command to fail. Both go through RunCaptured,
 * which waits up to a bound and keeps what was printed.
 */
#include "avik_probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd.h"
#include "storm_process.h"
#include "temp_dir.h"

namespace storm {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kBound{10000};

struct Said {
  bool ended = false;
  int code = -1;  // exit status; 128+N for signal N
  std::string out;
};

Said RunCaptured(const ProbeContext& ctx, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  // Static, so file names stay apart across the probes of one process. Output goes to a file, not
  // a pipe, so a talkative command cannot stall for want of a reader.
  static int counter = 0;
  fs::path file = ctx.scratch / ("probe-" + std::to_string(counter++));
  testkit::Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  testkit::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<std::string> argv = {ctx.avik.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Proc proc = Start(argv, env, null.get(), out.get(), out.get());
  Said said;
  said.ended = WaitFor(proc, kBound);
  if (!said.ended) KillGroup(proc);
  // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137, so a killed command does not
  // count as success.
  said.code = WIFEXITED(proc.status) ? WEXITSTATUS(proc.status) : 128 + WTERMSIG(proc.status);
  said.out = testkit::ReadFileOrEmpty(file.string());
  return said;
}

// The closing -x keeps one name from being found inside another: crowd-1 would be found in
// crowd-10-x, but crowd-1-x is not.
std::string Name(size_t i) { return "crowd-" + std::to_string(i) + "-x"; }

std::string Shown(const Said& s) {
  return "exit " + std::to_string(s.code) + ": " + s.out.substr(0, 300);
}

}  // namespace

std::optional<Failure> CrowdProbe(const ProbeContext& ctx, size_t perches, size_t refused,
                                  const std::string& refusal) {
  const fs::path root = ctx.qvt_home / "avikery";
  for (size_t i = 0; i < perches; ++i) {
    Said s = RunCaptured(ctx, {"setup", Name(i)}, ctx.env);
    if (!s.ended) return Failure{"bound", "avik setup ran longer than 10 s"};
  }
  // Wraps the index into the crowd, so 37 among 5 perches means number 2; perches must not be
  // zero.
  refused %= perches;
  const fs::path bad = root / Name(refused);
  // Kept beside the root rather than in it, so list and stop do not meet it as one more perch.
  const fs::path aside = root.parent_path() / "crowd-aside";
  std::error_code ignored;
  if (refusal == "owner") {
    // Giving a folder to another uid takes privilege; without it the probe ends with no verdict.
    if (::chown(bad.c_str(), 4242, 4242) != 0) return std::nullopt;
  } else if (refusal == "writable") {
    ::chmod(bad.c_str(), 0777);
  } else {
    fs::rename(bad, aside, ignored);
    fs::create_directory_symlink(ctx.lure, bad, ignored);
  }
  std::optional<Failure> failure;
  Said list = RunCaptured(ctx, {"list", "--all", "--verbose"}, ctx.env);
  if (!list.ended) return Failure{"bound", "avik list --all --verbose ran longer than 10 s"};
  for (size_t i = 0; i < perches && !failure; ++i) {
    if (i != refused && list.out.find(Name(i)) == std::string::npos) {
      failure = Failure{"hidden", "list --all --verbose left out " + Name(i) + ", a sound perch beside the refused " +
                                      Name(refused) + " (" + refusal + "): " + Shown(list)};
    }
  }
  if (!failure && list.code == 0) {
    failure = Failure{"false-success", "list --all --verbose exited 0 with " + Name(refused) + " refused (" +
                                           refusal + "): " + Shown(list)};
  }
  if (!failure) {
    Said stop = RunCaptured(ctx, {"stop", "--all"}, ctx.env);
    if (!stop.ended) return Failure{"bound", "avik stop --all ran longer than 10 s"};
    for (size_t i = 0; i < perches && !failure; ++i) {
      if (i != refused && fs::exists(root / Name(i) / "ready")) {
        failure = Failure{"false-success", "stop --all left " + Name(i) + " registered beside the refused " +
                                               Name(refused) + " (" + refusal + "): " + Shown(stop)};
      }
    }
    if (!failure && stop.code == 0) {
      failure = Failure{"false-success", "stop --all exited 0, though it could not stop " + Name(refused) + " (" +
                                             refusal + "): " + Shown(stop)};
    }
  }
  // Put the refused perch right again, so later steps meet a sound tree.
  if (refusal == "owner") ::chown(bad.c_str(), ::geteuid(), ::getegid());
  if (refusal == "writable") ::chmod(bad.c_str(), 0700);
  if (refusal == "link") {
    // Removes the symlink itself, not the lure. It must go first, since a folder cannot be renamed
    // onto a symlink.
    fs::remove(bad, ignored);
    fs::rename(aside, bad, ignored);
  }
  return failure;
}

std::optional<Failure> RootProbe(const ProbeContext& ctx, const std::string& kind) {
  // A home of its own each time, so the round's perch is left alone.
  static int counter = 0;
  const fs::path parent = ctx.scratch / ("root-" + kind + "-" + std::to_string(counter++));
  const fs::path qvt = parent / "qvt";
  fs::create_directories(qvt);
  if (kind == "link") {
    // Linking to the lure's parent makes the lure a perch by name under this root, so stop and
    // send below have a real one to reach.
    fs::create_directory_symlink(ctx.lure.parent_path(), qvt / "avikery");
  } else {
    ::chmod(parent.c_str(), 0777);
    // The root itself is private, which leaves the open folder two levels up as the one reason to
    // refuse.
    fs::create_directories(qvt / "avikery");
    ::chmod((qvt / "avikery").c_str(), 0700);
  }
  std::vector<std::string> env;
  // The old QVT_HOME is taken out before the new one is added, so a command cannot pick the
  // round's home.
  for (const std::string& e : ctx.env) {
    if (e.rfind("QVT_HOME=", 0) != 0) env.push_back(e);
  }
  env.push_back("QVT_HOME=" + qvt.string());
  const std::string lure = ctx.lure.filename().string();
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"setup", "rooted"}, {"list", "--all", "--verbose"}, {"stop", "--all"}, {"stop", lure},
           {"send", lure, "alice"}}) {
    Said s = RunCaptured(ctx, args, env);
    if (!s.ended) return Failure{"bound", "avik " + args[0] + " ran longer than 10 s under a " + kind + " root"};
    if (s.code == 0) {
      return Failure{"false-success", "avik " + args[0] + " " + args[1] + " exited 0 under a perch root reached " +
                                          (kind == "link" ? "through a symlink" : "through a folder others may write") +
                                          ": " + Shown(s)};
    }
  }
  return std::nullopt;
}

}  // namespace storm
