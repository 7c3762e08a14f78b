/*
 * Plays out a list of textual steps against one avik perch in a temporary home, then checks what
 * the tool promised. AvikRound interprets each step by starting a process, signalling one,
 * planting an odd file or running a probe, and reaps finished sends and polls between steps. Sends
 * record their message before they start, and polls hand over their output when collected, so both
 * sides meet in deliveries_ for the final Check(). Faults seen while collecting are held back
 * until Finish(), which must first end the sends and polls and drain the perch. The destructor
 * kills what still runs, whichever way a round ends.
 */
#include "avik_storm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "avik_bodies.h"
#include "avik_deliveries.h"
#include "avik_kinds.h"
#include "avik_probes.h"
#include "fd.h"
#include "storm_process.h"
#include "storm_reader.h"
#include "temp_dir.h"

namespace storm {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The failure texts below spell this out as "10 s", so a new value has to be changed there too.
constexpr milliseconds kCommandBound{10000};
// A poll reports an odd file once; more than this is a poll in a loop.
constexpr off_t kMaxDiagnostics = 64 * 1024;
// Steps carry no perch name; sends, polls and one-shot commands of the round use this one.
const char* const kPerch = "p";

// One running or finished send. `message` is an index into deliveries_.sent rather than a pointer,
// because that vector grows and moves its elements. `writer` must be joined before the entry is
// destroyed, since destroying a joinable std::thread ends the program.
struct Send {
  Proc proc;
  size_t message;
  std::thread writer;
  fs::path log;
  bool killed = false;
};

// One poll with the reader at the other end of its output. A null `reader` means the output has
// already been collected, which keeps a poll from being collected twice. `registration` is an
// index into registrations_; -1 matches no entry.
struct Poll {
  Proc proc;
  std::unique_ptr<Reader> reader;
  bool json;
  std::string label;  // its step, for messages
  fs::path log;       // its stderr
  bool frozen = false;
  int registration = -1;  // its own, under --setup
};


class AvikRound {
 public:
  // The order matters: MakeLure() runs commands with env_ and null_, and the snapshot has to come
  // after it so that the lure counts as part of the initial state.
  AvikRound(const AvikStormConfig& config, uint64_t seed)
      : config_(config), seed_(seed), dir_(testkit::TempDir::CreateOwned("avik-storm-")) {
    fs::create_directories(home() / ".qvt");
    fs::create_directories(dir_.path() / "logs");
    fs::create_directories(dir_.path() / "outside" / "dir");
    std::ofstream(dir_.path() / "outside" / "victim") << "must stay as it is\n";
    // QVT_HOME has to stay at index 2, where MakeLure() replaces it.
    env_ = {"PATH=/usr/bin:/bin", "HOME=" + home().string(), "QVT_HOME=" + (home() / ".qvt").string(),
            "LC_ALL=C"};
    null_.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    MakeLure();
    outside_before_ = SnapshotOutside();
  }
  ~AvikRound() { KillEverything(); }

  // The perch is set up before the first step and the first failure ends the round. An interrupt
  // ends it with no failure and without the closing checks, as a half-played round proves nothing.
  std::optional<Failure> Run(const Steps& steps) {
    if (auto f = OneShot({"setup", kPerch}, "")) return f;
    for (const std::string& step : steps) {
      if (Interrupted()) return std::nullopt;
      if (auto f = Step(step)) return f;
      if (auto f = ReapSome()) return f;
    }
    return Finish();
  }

 private:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path lure() const { return dir_.path() / "outside" / "lure"; }

  // A registered perch outside the tree, with a message pending: what a perch
  // root reached through a symlink would lead a command to.
  void MakeLure() {
    // A separate QVT_HOME keeps the lure's making out of the perch tree under test; it also lies
    // beside outside/, so what stays behind there is not in the snapshot.
    std::vector<std::string> env = env_;
    env[2] = "QVT_HOME=" + (dir_.path() / "lurehome").string();
    for (std::vector<std::string> args : {std::vector<std::string>{"setup", "lure"}, {"send", "lure", "mallory"}}) {
      args.insert(args.begin(), config_.avik.string());
      Proc proc = Start(args, env, null_.get(), null_.get(), null_.get());
      if (!WaitFor(proc, kCommandBound)) KillGroup(proc);
    }
    // Only the finished perch is moved into outside/. A failed rename is ignored, and the round
    // then goes on without a lure.
    std::error_code ignored;
    fs::rename(dir_.path() / "lurehome" / "avikery" / "lure", lure(), ignored);
  }

  ProbeContext Probe() const {
    return {config_.avik, env_, home() / ".qvt", dir_.path() / "logs", lure()};
  }

  // The command line for avik with the step's modifiers: `inject=CALL:ERRNO:WHEN`
  // runs it under strace, `clock=S` runs the build whose wall clock reads S.
  std::vector<std::string> Command(const std::vector<std::string>& args, const std::vector<std::string>& mods,
                                   std::vector<std::string>& env) const {
    // `env` is changed in place, so callers pass a copy of env_; otherwise one step's clock would
    // leak into later commands.
    std::vector<std::string> argv;
    std::string avik = config_.avik.string();
    for (const std::string& m : mods) {
      if (m.rfind("inject=", 0) == 0) {
        std::vector<std::string> f;
        std::istringstream in(m.substr(7));
        for (std::string part; std::getline(in, part, ':');) f.push_back(part);
        // An injection without exactly three parts is skipped, and the command then runs without
        // it.
        if (f.size() != 3) continue;
        // For example, inject=write:EIO:2 becomes "inject=write:error=EIO:when=2", while
        // inject=write:KILL:2 becomes "inject=write:signal=KILL:when=2".
        argv = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                "inject=" + f[0] + (f[1] == kKilled ? ":signal=" : ":error=") + f[1] + ":when=" + f[2]};
      } else if (m.rfind("nofile=", 0) == 0) {
        // A small descriptor table, as `ulimit -n` leaves it.
        argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=" + m.substr(7) + ":" + m.substr(7), "--"});
      } else if (m.rfind("clock=", 0) == 0) {
        avik = STORM_AVIK_CLOCK;
        env.push_back("STORM_CLOCK_SECONDS=" + m.substr(6));
      }
    }
    argv.push_back(avik);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Words holding '=' are modifiers. StartPoll() relies on the same test to turn the remaining
  // words into options, so an option spelled with '=' would never reach avik.
  static std::vector<std::string> Mods(const std::vector<std::string>& w, size_t from) {
    std::vector<std::string> mods;
    for (size_t i = from; i < w.size(); ++i) {
      if (w[i].find('=') != std::string::npos) mods.push_back(w[i]);
    }
    return mods;
  }

  // Called before the registering command starts, so the recorded time is never later than the
  // registration itself. A poll that registers keeps the index of its own entry, which lets
  // Collect() leave that one out.
  void Registered(Poll* poll) {
    if (poll != nullptr) poll->registration = static_cast<int>(registrations_.size());
    registrations_.push_back(std::chrono::steady_clock::now());
  }
  fs::path perch() const { return home() / ".qvt" / "avikery" / kPerch; }

  std::optional<Failure> Step(const std::string& step) {
    std::vector<std::string> w = Words(step);
    if (w.empty()) return std::nullopt;
    const std::string& what = w[0];
    if (what == "send" && w.size() >= 6) {
      StartSend(w[1], MakeBody(w[2], std::stoul(w[3]), std::stoull(w[4])), w[5] == "1", Mods(w, 6));
    } else if (what == "kill-send" && w.size() == 2 && !sends_.empty()) {
      // The modulo makes a number fit however many sends exist: 7 with three sends picks index 1.
      // A plan therefore stays playable when earlier steps are taken out.
      Send& s = sends_[std::stoul(w[1]) % sends_.size()];
      if (!s.proc.reaped) {
        // Set even though the send may finish before the signal lands: its message may or may not
        // have been delivered, so ReapSome() files it as unknown.
        s.killed = true;
        ::kill(-s.proc.pid, SIGKILL);
      }
    } else if (what == "poll" && w.size() >= 4) {
      return StartPoll(step, w);
    } else if (what == "kill-poll" && w.size() == 2 && !polls_.empty()) {
      ::kill(-polls_[std::stoul(w[1]) % polls_.size()].proc.pid, SIGKILL);
    } else if ((what == "freeze" || what == "thaw") && w.size() == 2 && !polls_.empty()) {
      Poll& p = polls_[std::stoul(w[1]) % polls_.size()];
      // Signals only on a change of state, so freezing twice or thawing a running poll does
      // nothing.
      if (!p.proc.reaped && p.frozen != (what == "freeze")) {
        ::kill(-p.proc.pid, what == "freeze" ? SIGSTOP : SIGCONT);
        p.frozen = what == "freeze";
      }
    } else if (what == "list") {
      return OneShot({"list", "--all", "--verbose"}, " --all --verbose" + FrozenNote());
    } else if (what == "crowd" && w.size() == 4) {
      // Gives 2 to 41 perches; 45, for example, becomes 2 + 5 = 7.
      return CrowdProbe(Probe(), 2 + std::stoul(w[1]) % 40, std::stoul(w[2]), w[3]);
    } else if (what == "root" && w.size() == 2) {
      return RootProbe(Probe(), w[1]);
    } else if (what == "stop" || what == "setup" || what == "reboot") {
      if (what != "stop") Registered(nullptr);
      return OneShot({what, kPerch}, FrozenNote());
    } else if (what == "sleep" && w.size() == 2) {
      std::this_thread::sleep_for(milliseconds(std::stoul(w[1])));
    } else if (what == "drop" && w.size() == 3) {
      Drop(w[1], std::stoull(w[2]));
    } else if (what == "settle") {
      return SettleSends();
    }
    // Steps with an unknown word, too few words, or a target that does not exist yet, such as
    // kill-send before any send, fall through to here and do nothing.
    return std::nullopt;
  }

  // Names the frozen polls for a failure text, as " while frozen: A, B", and is empty when none is
  // frozen, so it can be appended as it is.
  std::string FrozenNote() const {
    std::string note;
    for (const Poll& p : polls_) {
      if (p.frozen) note += (note.empty() ? " while frozen: " : ", ") + p.label;
    }
    return note;
  }

  // The message is recorded as pending before the process exists, so a reader that gets it at once
  // is still matched to a known send.
  void StartSend(const std::string& sender, std::string body, bool deferred,
                 const std::vector<std::string>& mods = {}) {
    deliveries_.sent.push_back({sender, body, SentMessage::kPending});
    Send s;
    s.message = deliveries_.sent.size() - 1;
    s.log = dir_.path() / "logs" / ("send-" + std::to_string(counter_++));
    testkit::Fd log(::open(s.log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // The parent's read end closes when this function returns. After that a send that dies leaves
    // the pipe without a reader, and a blocked writer gets an error instead of waiting for ever.
    testkit::Pipe input = testkit::MakePipe();
    std::vector<std::string> args = {"send", kPerch, sender};
    if (deferred) args.push_back("--deferred");
    std::vector<std::string> env = env_;
    std::vector<std::string> argv = Command(args, mods, env);
    s.proc = Start(argv, env, input.read.get(), log.get(), log.get());
    // A body larger than the pipe's buffer would block the round here, so a thread writes it. The
    // thread owns the write end, and its closing when the thread is done gives the send its end of
    // input.
    s.writer = std::thread([fd = std::move(input.write), body = std::move(body)]() mutable {
      testkit::WriteAll(fd, body);
    });
    sends_.push_back(std::move(s));
  }

  std::optional<Failure> StartPoll(const std::string& step, const std::vector<std::string>& w) {
    ReaderKind kind;
    // An unknown reader kind skips the step before anything is started or registered.
    if (!ParseReaderKind(w[2], &kind)) return std::nullopt;
    Poll p;
    p.json = w[1] == "json";
    p.label = step;
    p.reader = std::make_unique<Reader>(kind, std::stoul(w[3]), dir_.path() / "logs");
    std::vector<std::string> args = {"poll", kPerch};
    if (p.json) args.push_back("--json");
    for (size_t i = 4; i < w.size(); ++i) {
      if (w[i].find('=') == std::string::npos) args.push_back("--" + w[i]);
      if (w[i] == "setup") Registered(&p);
    }
    std::vector<std::string> env = env_;
    std::vector<std::string> argv = Command(args, Mods(w, 4), env);
    p.log = dir_.path() / "logs" / ("poll-" + std::to_string(counter_++));
    testkit::Fd log(::open(p.log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    p.proc = Start(argv, env, null_.get(), p.reader->child_fd(), log.get());
    p.reader->ChildStarted();
    polls_.push_back(std::move(p));
    return std::nullopt;
  }

  // Judges only that the command ends in time; its exit status is not looked at, since a refusal
  // is a legitimate answer in a damaged perch.
  std::optional<Failure> OneShot(std::vector<std::string> args, const std::string& label) {
    args.insert(args.begin(), config_.avik.string());
    Proc proc = Start(args, env_, null_.get(), null_.get(), null_.get());
    if (!WaitFor(proc, kCommandBound)) {
      KillGroup(proc);
      return Failure{"bound", "avik " + args[1] + label + " ran longer than 10 s"};
    }
    return std::nullopt;
  }

  void Drop(const std::string& kind, uint64_t seed) {
    fs::path inbox = perch() / "inbox";
    std::string name = "00000000000000000001." + std::to_string(seed % 100000) + ".0000beef";
    std::error_code ignored;
    if (kind == "junk") {
      std::ofstream(inbox / name, std::ios::binary) << MakeBody("bytes", seed % 300, seed);
    } else if (kind == "fifo") {
      ::mkfifo((inbox / name).c_str(), 0600);
    } else if (kind == "link") {
      fs::create_symlink(dir_.path() / "outside" / "victim", inbox / name, ignored);
      fs::create_directory_symlink(dir_.path() / "outside" / "dir", inbox / (name + "d"), ignored);
    } else if (kind == "badsender") {
      std::ofstream(inbox / name, std::ios::binary)
          << "avik-message 1\nfrom bad\xff\xfesender\nsent 5\nkind message\ndeferred 0\nlength 3\n\nhi\n";
    } else if (kind == "polling-fifo") {
      // mkfifo fails on an existing name, so the old file has to go first.
      fs::remove(perch() / "polling", ignored);
      ::mkfifo((perch() / "polling").c_str(), 0600);
    } else if (kind == "dir") {
      // The inner folder makes this one non-empty, so a plain rmdir cannot remove it.
      fs::create_directories(inbox / name / "inner", ignored);
    } else if (kind == "hardlink") {
      fs::create_hard_link(dir_.path() / "outside" / "victim", inbox / name, ignored);
    } else if (kind == "badname") {
      // Well formed but for its name: junk would be set aside whatever its name.
      std::ofstream(inbox / (name + "\xff\xfe"), std::ios::binary)
          << "avik-message 1\nfrom mallory\nsent 5\nkind message\ndeferred 0\nlength 3\n\nhi\n";
    } else if (kind == "longname") {
      // Pads the name to 255 bytes, the usual Linux limit for one file name, so that adding even
      // one byte to it makes it too long.
      std::ofstream(inbox / (name + std::string(255 - name.size(), 'n')), std::ios::binary) << "long";
    } else if (kind == "corrupt-blocked") {
      fs::remove_all(perch() / "corrupt", ignored);
      std::ofstream(perch() / "corrupt") << "a plain file where a folder belongs\n";
      std::ofstream(inbox / name, std::ios::binary) << "not a message";
    }
  }

  // Does not wait. A send counts as sent only if it exited with 0 and its log says SENT:, so a
  // SENT: followed by a failing exit is filed as refused.
  std::optional<Failure> ReapSome() {
    for (Send& s : sends_) {
      // A send that SettleSends waited for is reaped already, and still to be told.
      SentMessage& m = deliveries_.sent[s.message];
      if (m.state != SentMessage::kPending || (!s.proc.reaped && !TryReap(s.proc))) continue;
      std::string log = testkit::ReadFileOrEmpty(s.log.string());
      m.state = s.killed ? SentMessage::kUnknown
                : (s.proc.Exited0() && log.find("SENT:") != std::string::npos) ? SentMessage::kSent
                                                                                : SentMessage::kRefused;
    }
    for (Poll& p : polls_) {
      if (p.reader && TryReap(p.proc)) Collect(p);
    }
    return std::nullopt;
  }

  // Called for a poll whose reader is still set. The faults found here are kept in spin_ and
  // superseded_, first one only, and returned by Finish().
  void Collect(Poll& p) {
    struct stat st {};
    if (::stat(p.log.c_str(), &st) == 0 && st.st_size > kMaxDiagnostics && !spin_) {
      spin_ = Failure{"spin", "a poll wrote " + std::to_string(st.st_size) +
                                  " bytes of diagnostics: " + p.label};
    }
    // Only a registration made since the poll began supersedes it; a failing read
    // of its marker is no new owner.
    if (!superseded_ && testkit::ReadFileOrEmpty(p.log.string()).find("SUPERSEDED:") != std::string::npos) {
      bool registered = false;
      for (size_t i = 0; i < registrations_.size(); ++i) {
        // The second of slack allows for a registration recorded shortly before the poll's start
        // but taking effect after it. For a poll started at 5.0 s, one recorded at 4.2 s counts
        // (5.2 >= 5.0) and one at 3.9 s does not.
        registered = registered || (static_cast<int>(i) != p.registration &&
                                    registrations_[i] + milliseconds(1000) >= p.proc.started);
      }
      if (!registered) superseded_ = Failure{"superseded", "nobody registered the perch again, yet: " + p.label};
    }
    bool complete = false;
    std::string out = p.reader->Finish(&complete);
    const bool terminal = p.reader->kind() == ReaderKind::kTty || p.reader->kind() == ReaderKind::kTtyNever;
    deliveries_.outputs.push_back({p.label, p.json, std::move(out), terminal});
    p.reader.reset();
  }

  std::optional<Failure> SettleSends() {
    for (Send& s : sends_) {
      if (!s.proc.reaped && !WaitFor(s.proc, kCommandBound)) {
        KillGroup(s.proc);
        return Failure{"bound", "a send ran longer than 10 s"};
      }
    }
    // Waiting only reaps the sends; this turns them into sent, refused or unknown, which Check()
    // needs.
    ReapSome();
    return std::nullopt;
  }

  // Ends the sends, then the polls, drains the perch through one last poll, and only then judges.
  // Deliveries cannot be checked earlier, because a message still in the perch would look lost.
  std::optional<Failure> Finish() {
    if (auto f = SettleSends()) return f;
    // A poll --setup that started late may register the perch after a stop, and
    // rightly wait on; the stop is said again each second.
    // A frozen poll must hold up no other: those end first, then it is resumed.
    for (bool frozen : {false, true}) {
      // Each pass has one deadline shared by its polls, and the frozen ones get a fresh one.
      auto deadline = std::chrono::steady_clock::now() + kCommandBound;
      for (Poll& p : polls_) {
        if (p.frozen != frozen) continue;
        // Taken before the poll is resumed, so that a failure text still names it as frozen.
        const std::string note = FrozenNote();
        if (p.frozen) ::kill(-p.proc.pid, SIGCONT), p.frozen = false;
        while (!p.proc.reaped) {
          // A stop that reached strace while it was stopped itself is passed on to
          // its tracee once strace runs again, after the SIGCONT (a thaw step's
          // too): say it again. A running poll takes no notice.
          ::kill(-p.proc.pid, SIGCONT);
          if (auto f = OneShot({"stop", kPerch}, note)) return f;
          if (WaitFor(p.proc, milliseconds(1000)) || Interrupted()) break;
          if (std::chrono::steady_clock::now() >= deadline) {
            KillGroup(p.proc);
            return Failure{"bound", "poll did not end within 10 s of stop: " + p.label + note};
          }
        }
        if (p.reader) Collect(p);
      }
    }
    // Whatever is still pending goes to one reader that reads everything; a new
    // message makes the drain's claim take it all. A `polling` that is no file
    // refuses every poll, so the user is taken to have removed it, as told to.
    std::error_code ignored;
    if (!fs::is_regular_file(fs::symlink_status(perch() / "polling", ignored))) {
      fs::remove(perch() / "polling", ignored);
    }
    if (auto f = OneShot({"setup", kPerch}, "")) return f;
    // The sentinel goes through StartSend() like any other message, so its own delivery is checked
    // as well.
    StartSend("storm-sentinel", "sentinel " + std::to_string(seed_) + "\n", false);
    if (auto f = SettleSends()) return f;
    StartPoll("final drain", {"poll", "json", "pipe", "0", "once"});
    if (!WaitFor(polls_.back().proc, kCommandBound)) {
      KillGroup(polls_.back().proc);
      return Failure{"bound", "the final poll --once --json did not end within 10 s"};
    }
    Collect(polls_.back());
    // Polls that spun or were wrongly superseded are reported ahead of the delivery check, since
    // they may be the cause of a missing message.
    if (spin_) return spin_;
    if (superseded_) return superseded_;
    if (auto f = deliveries_.Check()) return f;
    if (auto f = OneShot({"stop", kPerch}, "")) return f;
    if (auto f = Leftovers()) return f;
    // Reached only when Leftovers() found no process, so none of the round's own is still changing
    // files while the snapshot is taken.
    if (SnapshotOutside() != outside_before_) {
      return Failure{"outside", "something outside the perch tree changed (outside/)"};
    }
    return std::nullopt;
  }

  std::optional<Failure> Leftovers() {
    std::vector<pid_t> left = ProcessesCarrying(home().string());
    if (left.empty()) return std::nullopt;
    std::string names;
    for (pid_t pid : left) {
      // The name is read before the kill, while the process is still there to be asked.
      names += " " + CommandName(pid) + " (pid " + std::to_string(pid) + ")";
      ::kill(pid, SIGKILL);
    }
    return Failure{"survivor", "processes outlived the round:" + names};
  }

  // Covers paths, modes and file contents, so an added, removed, rewritten or chmodded entry shows
  // up. Timestamps are left out: merely reading a file is no change.
  std::string SnapshotOutside() const {
    std::string snapshot;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_.path() / "outside")) {
      // Its mode too: a chmod through a hard link in the perch changes the file out here.
      const auto mode = static_cast<unsigned>(e.symlink_status().permissions());
      snapshot += e.path().string() + " " + std::to_string(mode) + "\n";
      if (e.is_regular_file()) snapshot += testkit::ReadFileOrEmpty(e.path().string());
    }
    return snapshot;
  }

  void KillEverything() {
    for (Send& s : sends_) {
      // The kill comes before the join: with the send gone, a writer stuck on a full pipe returns,
      // whereas joining first could hang.
      if (!s.proc.reaped) KillGroup(s.proc);
      if (s.writer.joinable()) s.writer.join();
    }
    for (Poll& p : polls_) {
      if (!p.proc.reaped) KillGroup(p.proc);
    }
    polls_.clear();
    // Last, to catch processes that left their group and so escaped the group kills above.
    for (pid_t pid : ProcessesCarrying(home().string())) ::kill(pid, SIGKILL);
  }

  // A reference, so the configuration must outlive the round.
  const AvikStormConfig& config_;
  uint64_t seed_;
  testkit::TempDir dir_;
  std::vector<std::string> env_;
  testkit::Fd null_;
  std::string outside_before_;
  std::vector<Send> sends_;
  std::vector<Poll> polls_;
  Deliveries deliveries_;
  int counter_ = 0;
  std::optional<Failure> spin_;
  std::optional<Failure> superseded_;
  std::vector<std::chrono::steady_clock::time_point> registrations_;  // setup, reboot, poll --setup
};

}  // namespace


// The round lives on the stack, so its processes are killed and its writers joined before the
// result reaches the caller, also when Run() throws.
std::optional<Failure> RunAvikRound(const AvikStormConfig& config, uint64_t seed, const Steps& steps) {
  AvikRound round(config, seed);
  return round.Run(steps);
}

}  // namespace storm
