#include "avik_storm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "avik_bodies.h"
#include "avik_deliveries.h"
#include "fd.h"
#include "storm_process.h"
#include "storm_reader.h"
#include "temp_dir.h"

namespace storm {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr milliseconds kCommandBound{10000};
// A poll reports an odd file once; more than this is a poll in a loop.
constexpr off_t kMaxDiagnostics = 64 * 1024;
const char* const kPerch = "p";
const char* const kSenders[] = {"alice", "bob", "carol-1", "d.e_f", "X9"};
const char* const kDrops[] = {"junk", "fifo", "link", "badsender", "polling-fifo",
                              "corrupt-blocked"};

struct Send {
  Proc proc;
  size_t message;
  std::thread writer;
  fs::path log;
  bool killed = false;
};

struct Poll {
  Proc proc;
  std::unique_ptr<Reader> reader;
  bool json;
  std::string label;  // its step, for messages
  fs::path log;       // its stderr
};

class AvikRound {
 public:
  AvikRound(const AvikStormConfig& config, uint64_t seed)
      : config_(config), seed_(seed), dir_(testkit::TempDir::Create("avik-storm")) {
    fs::create_directories(home() / ".qvt");
    fs::create_directories(dir_.path() / "logs");
    fs::create_directories(dir_.path() / "outside" / "dir");
    std::ofstream(dir_.path() / "outside" / "victim") << "must stay as it is\n";
    outside_before_ = SnapshotOutside();
    env_ = {"PATH=/usr/bin:/bin", "HOME=" + home().string(), "QVT_HOME=" + (home() / ".qvt").string(),
            "LC_ALL=C"};
    null_.Reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  }
  ~AvikRound() { KillEverything(); }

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
  fs::path perch() const { return home() / ".qvt" / "avikery" / kPerch; }

  std::optional<Failure> Step(const std::string& step) {
    std::vector<std::string> w = Words(step);
    if (w.empty()) return std::nullopt;
    const std::string& what = w[0];
    if (what == "send" && w.size() == 6) {
      StartSend(w[1], MakeBody(w[2], std::stoul(w[3]), std::stoull(w[4])), w[5] == "1");
    } else if (what == "kill-send" && w.size() == 2 && !sends_.empty()) {
      Send& s = sends_[std::stoul(w[1]) % sends_.size()];
      if (!s.proc.reaped) {
        s.killed = true;
        ::kill(-s.proc.pid, SIGKILL);
      }
    } else if (what == "poll" && w.size() >= 4) {
      return StartPoll(step, w);
    } else if (what == "kill-poll" && w.size() == 2 && !polls_.empty()) {
      ::kill(-polls_[std::stoul(w[1]) % polls_.size()].proc.pid, SIGKILL);
    } else if (what == "stop" || what == "setup" || what == "reboot") {
      return OneShot({what, kPerch}, "");
    } else if (what == "sleep" && w.size() == 2) {
      std::this_thread::sleep_for(milliseconds(std::stoul(w[1])));
    } else if (what == "drop" && w.size() == 3) {
      Drop(w[1], std::stoull(w[2]));
    } else if (what == "settle") {
      return SettleSends();
    }
    return std::nullopt;
  }

  void StartSend(const std::string& sender, std::string body, bool deferred) {
    deliveries_.sent.push_back({sender, body, SentMessage::kPending});
    Send s;
    s.message = deliveries_.sent.size() - 1;
    s.log = dir_.path() / "logs" / ("send-" + std::to_string(counter_++));
    testkit::Fd log(::open(s.log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    testkit::Pipe input = testkit::MakePipe();
    std::vector<std::string> argv = {config_.avik.string(), "send", kPerch, sender};
    if (deferred) argv.push_back("--deferred");
    s.proc = Start(argv, env_, input.read.get(), log.get(), log.get());
    s.writer = std::thread([fd = std::move(input.write), body = std::move(body)]() mutable {
      testkit::WriteAll(fd, body);
    });
    sends_.push_back(std::move(s));
  }

  std::optional<Failure> StartPoll(const std::string& step, const std::vector<std::string>& w) {
    ReaderKind kind;
    if (!ParseReaderKind(w[2], &kind)) return std::nullopt;
    Poll p;
    p.json = w[1] == "json";
    p.label = step;
    p.reader = std::make_unique<Reader>(kind, std::stoul(w[3]), dir_.path() / "logs");
    std::vector<std::string> argv = {config_.avik.string(), "poll", kPerch};
    if (p.json) argv.push_back("--json");
    for (size_t i = 4; i < w.size(); ++i) argv.push_back("--" + w[i]);
    p.log = dir_.path() / "logs" / ("poll-" + std::to_string(counter_++));
    testkit::Fd log(::open(p.log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    p.proc = Start(argv, env_, null_.get(), p.reader->child_fd(), log.get());
    p.reader->ChildStarted();
    polls_.push_back(std::move(p));
    return std::nullopt;
  }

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
      fs::remove(perch() / "polling", ignored);
      ::mkfifo((perch() / "polling").c_str(), 0600);
    } else if (kind == "corrupt-blocked") {
      fs::remove_all(perch() / "corrupt", ignored);
      std::ofstream(perch() / "corrupt") << "a plain file where a folder belongs\n";
      std::ofstream(inbox / name, std::ios::binary) << "not a message";
    }
  }

  std::optional<Failure> ReapSome() {
    for (Send& s : sends_) {
      if (s.proc.reaped || !TryReap(s.proc)) continue;
      SentMessage& m = deliveries_.sent[s.message];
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

  void Collect(Poll& p) {
    struct stat st {};
    if (::stat(p.log.c_str(), &st) == 0 && st.st_size > kMaxDiagnostics && !spin_) {
      spin_ = Failure{"spin", "a poll wrote " + std::to_string(st.st_size) +
                                  " bytes of diagnostics: " + p.label};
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
    ReapSome();
    return std::nullopt;
  }

  std::optional<Failure> Finish() {
    if (auto f = SettleSends()) return f;
    // A poll --setup that started late may register the perch after a stop, and
    // rightly wait on; the stop is said again each second.
    auto deadline = std::chrono::steady_clock::now() + kCommandBound;
    for (Poll& p : polls_) {
      while (!p.proc.reaped) {
        if (auto f = OneShot({"stop", kPerch}, "")) return f;
        if (WaitFor(p.proc, milliseconds(1000)) || Interrupted()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
          KillGroup(p.proc);
          return Failure{"bound", "poll did not end within 10 s of stop: " + p.label};
        }
      }
      if (p.reader) Collect(p);
    }
    // Whatever is still pending goes to one reader that reads everything; a new
    // message makes the drain's claim take it all. A `polling` that is no file
    // refuses every poll, so the user is taken to have removed it, as told to.
    std::error_code ignored;
    if (!fs::is_regular_file(fs::symlink_status(perch() / "polling", ignored))) {
      fs::remove(perch() / "polling", ignored);
    }
    if (auto f = OneShot({"setup", kPerch}, "")) return f;
    StartSend("storm-sentinel", "sentinel " + std::to_string(seed_) + "\n", false);
    if (auto f = SettleSends()) return f;
    StartPoll("final drain", {"poll", "json", "pipe", "0", "once"});
    if (!WaitFor(polls_.back().proc, kCommandBound)) {
      KillGroup(polls_.back().proc);
      return Failure{"bound", "the final poll --once --json did not end within 10 s"};
    }
    Collect(polls_.back());
    if (spin_) return spin_;
    if (auto f = deliveries_.Check()) return f;
    if (auto f = OneShot({"stop", kPerch}, "")) return f;
    if (auto f = Leftovers()) return f;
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
      names += " " + CommandName(pid) + " (pid " + std::to_string(pid) + ")";
      ::kill(pid, SIGKILL);
    }
    return Failure{"survivor", "processes outlived the round:" + names};
  }

  std::string SnapshotOutside() const {
    std::string snapshot;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_.path() / "outside")) {
      snapshot += e.path().string() + "\n";
      if (e.is_regular_file()) snapshot += testkit::ReadFileOrEmpty(e.path().string());
    }
    return snapshot;
  }

  void KillEverything() {
    for (Send& s : sends_) {
      if (!s.proc.reaped) KillGroup(s.proc);
      if (s.writer.joinable()) s.writer.join();
    }
    for (Poll& p : polls_) {
      if (!p.proc.reaped) KillGroup(p.proc);
    }
    polls_.clear();
    for (pid_t pid : ProcessesCarrying(home().string())) ::kill(pid, SIGKILL);
  }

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
};

}  // namespace

const std::set<std::string>& AvikKnownFaultKinds() {
  // Issue-tracked faults of avik; README says which to turn on as each is mended.
  static const std::set<std::string> kinds = {};
  return kinds;
}

std::string AvikKinds() {
  std::string kinds;
  for (ReaderKind k : kAllReaderKinds) kinds += std::string(ReaderKindName(k)) + " ";
  for (const char* d : kDrops) kinds += std::string(d) + " ";
  return kinds + "kill-poll kill-send";
}

Steps DrawAvikRound(uint64_t seed, const Knobs& knobs) {
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<std::string> readers;
  for (ReaderKind k : kAllReaderKinds) {
    if (knobs.Allows(std::string(ReaderKindName(k)))) readers.emplace_back(ReaderKindName(k));
  }
  // Readers that take part of a batch test what a poll retires; draw them twice as often.
  for (ReaderKind k : {ReaderKind::kPipePartial, ReaderKind::kSocketPartial}) {
    if (knobs.Allows(std::string(ReaderKindName(k)))) readers.emplace_back(ReaderKindName(k));
  }
  std::vector<std::string> drops;
  for (const char* d : kDrops) {
    if (knobs.Allows(d)) drops.emplace_back(d);
  }
  Steps steps;
  size_t count = 12 + pick(20);
  for (size_t i = 0; i < count; ++i) {
    size_t roll = pick(100);
    if (roll < 45) {
      const char* flavour = pick(10) < 5 ? "bytes" : pick(8) == 0 ? "empty" : "lines";
      size_t size = pick(20) == 0 ? 65536 + pick(1 << 20) : pick(3) == 0 ? pick(16384) : 1 + pick(300);
      steps.push_back(std::string("send ") + kSenders[pick(std::size(kSenders))] + " " + flavour + " " +
                      std::to_string(size) + " " + std::to_string(rng() % 1000000) + " " +
                      (pick(5) == 0 ? "1" : "0"));
    } else if (roll < 70 && !readers.empty()) {
      std::string step = std::string("poll ") + (pick(3) == 0 ? "text" : "json") + " " +
                         readers[pick(readers.size())] + " " + std::to_string(1 + pick(3000));
      if (pick(3) == 0) step += " once";
      if (pick(8) == 0) step += " setup";
      steps.push_back(step);
    } else if (roll < 76 && knobs.Allows("kill-poll")) {
      steps.push_back("kill-poll " + std::to_string(pick(16)));
    } else if (roll < 80 && knobs.Allows("kill-send")) {
      steps.push_back("kill-send " + std::to_string(pick(16)));
    } else if (roll < 86) {
      static const char* const kLife[] = {"stop", "setup", "reboot", "settle"};
      steps.push_back(kLife[pick(std::size(kLife))]);
    } else if (roll < 90 && !drops.empty()) {
      steps.push_back("drop " + drops[pick(drops.size())] + " " + std::to_string(rng() % 100000));
    } else {
      steps.push_back("sleep " + std::to_string(pick(150)));
    }
  }
  return steps;
}

std::optional<Failure> RunAvikRound(const AvikStormConfig& config, uint64_t seed, const Steps& steps) {
  AvikRound round(config, seed);
  return round.Run(steps);
}

}  // namespace storm
