/*
 * Turns a seed into the list of step strings that the round later parses and runs. A single
 * generator makes each choice, so within one build the same seed, knobs and strace answer give the
 * same steps, and a draw added or removed changes what comes after it. The knobs decide which
 * kinds may appear; each step then rolls for its verb and appends its words and modifiers.
 */
#include "avik_storm.h"

#include <random>

#include "avik_probes.h"
#include "avik_kinds.h"
#include "storm_process.h"
#include "storm_reader.h"

namespace storm {
namespace {

using std::chrono::milliseconds;

const char* const kSenders[] = {"alice", "bob", "carol-1", "d.e_f", "X9"};
// Transient and lasting failures, injected at one call of a kind (when=N) or at
// every call from then on (when=N+).
const char* const kPollCalls[] = {"openat2", "openat", "read", "write", "flock", "getdents64", "rename", "renameat2"};
const char* const kSendCalls[] = {"openat2", "openat", "write", "fsync", "rename", "renameat2", "linkat", "mkdir"};
const char* const kTransient[] = {"ENFILE", "EMFILE", "ENOMEM", "EAGAIN", "EINTR"};
const char* const kLasting[] = {"EIO", "ENOSPC", "EDQUOT", "EROFS", "EACCES", "ENAMETOOLONG"};
// Wall clocks a machine may show: before 1970, past int64 nanoseconds (2262), far on.
const char* const kClocks[] = {"-1", "-315619200", "9223372037", "32503680000", "253402300800"};

// Runs /bin/true under strace once per process and keeps the answer. A missing strace, a forbidden
// ptrace, a nonzero exit and a wait past five seconds all come out as false.
bool StraceUsable() {
  static const bool usable = [] {
    try {
      Proc probe = Start({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "/bin/true"}, {"PATH=/usr/bin:/bin"},
                         -1, -1, -1);
      return WaitFor(probe, milliseconds(5000)) && probe.Exited0();
    } catch (const std::exception&) {
      return false;
    }
  }();
  return usable;
}

}  // namespace

const std::set<std::string>& AvikKnownFaultKinds() {
  // Issue-tracked faults of avik; README says which to turn on as each is mended.
  static const std::set<std::string> kinds;
  return kinds;
}

std::string AvikKinds() {
  std::string kinds;
  for (ReaderKind k : kAllReaderKinds) kinds += std::string(ReaderKindName(k)) + " ";
  for (const char* d : kDrops) kinds += std::string(d) + " ";
  // The reader and drop names come from their tables, but these literals must be kept in step by
  // hand with the names DrawAvikRound passes to Allows.
  return kinds + "kill-poll kill-send freeze inject inject-rename nofile clock refused-perch refused-link root-link root-writable-parent";
}

std::string AvikNotes() {
  return StraceUsable() ? ""
                        : "strace cannot trace here (not installed, or ptrace not permitted): "
                          "no failing system calls are injected";
}

Steps DrawAvikRound(uint64_t seed, const Knobs& knobs) {
  std::mt19937_64 rng(seed);
  // n must not be zero, as it is a divisor; that is why the branches for polls and drops test for
  // an empty list first.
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
  // The knob is tested first, so strace is not tried when injection is off. Without strace the
  // injection draws are skipped too, so one seed can give different steps on machines that differ
  // in this.
  const bool inject = knobs.Allows("inject") && StraceUsable();
  // A failing call of a kind the command makes: once (transient) or from then on.
  auto injected = [&](const auto& calls) {
    // One in three is lasting and gets the +. For example fsync, EIO and 7 give "
    // inject=fsync:EIO:7+", which fails the seventh fsync and those after it; the leading space
    // makes it a word of its own.
    const bool lasting = pick(3) == 0;
    std::string error = lasting ? kLasting[pick(std::size(kLasting))] : kTransient[pick(std::size(kTransient))];
    if (pick(8) == 0) error = kKilled;
    std::string call = calls[pick(std::size(calls))];
    if (call.rfind("rename", 0) == 0 && !knobs.Allows("inject-rename")) call = "read";
    return " inject=" + call + ":" + error + ":" + std::to_string(1 + pick(30)) + (lasting ? "+" : "");
  };
  Steps steps;
  size_t count = 12 + pick(20);
  for (size_t i = 0; i < count; ++i) {
    // Bands of a hundred: 45 for sends, 25 for polls, and so on down. A band whose kind is off
    // falls to the next branch that fits: a roll of 72 without kill-poll becomes a kill-send, and
    // without that one of the kLife steps.
    size_t roll = pick(100);
    if (roll < 45) {
      const char* flavour = pick(10) < 5 ? "bytes" : pick(8) == 0 ? "empty" : "lines";
      // One in twenty is 65536 to 1114111 bytes; of the rest a third are 0 to 16383 and the others
      // 1 to 300.
      size_t size = pick(20) == 0 ? 65536 + pick(1 << 20) : pick(3) == 0 ? pick(16384) : 1 + pick(300);
      std::string step = std::string("send ") + kSenders[pick(std::size(kSenders))] + " " + flavour + " " +
                         std::to_string(size) + " " + std::to_string(rng() % 1000000) + " " +
                         (pick(5) == 0 ? "1" : "0");
      if (inject && pick(8) == 0) step += injected(kSendCalls);
      if (knobs.Allows("clock") && pick(12) == 0) step += std::string(" clock=") + kClocks[pick(std::size(kClocks))];
      if (knobs.Allows("nofile") && pick(16) == 0) step += " nofile=" + std::to_string(4 + pick(8));
      steps.push_back(step);
    } else if (roll < 70 && !readers.empty()) {
      std::string step = std::string("poll ") + (pick(3) == 0 ? "text" : "json") + " " +
                         readers[pick(readers.size())] + " " + std::to_string(1 + pick(3000));
      if (pick(3) == 0) step += " once";
      if (pick(8) == 0) step += " setup";
      if (inject && pick(5) == 0) step += injected(kPollCalls);
      if (knobs.Allows("clock") && pick(16) == 0) step += std::string(" clock=") + kClocks[pick(std::size(kClocks))];
      if (knobs.Allows("nofile") && pick(16) == 0) step += " nofile=" + std::to_string(4 + pick(8));
      steps.push_back(step);
    } else if (roll < 76 && knobs.Allows("kill-poll")) {
      // The round takes this number modulo the polls started so far, so it lands on one whenever
      // there is one.
      steps.push_back("kill-poll " + std::to_string(pick(16)));
    } else if (roll < 80 && knobs.Allows("kill-send")) {
      steps.push_back("kill-send " + std::to_string(pick(16)));
    } else if (roll < 86) {
      static const char* const kLife[] = {"stop", "setup", "reboot", "settle"};
      steps.push_back(kLife[pick(std::size(kLife))]);
    } else if (roll < 90 && !drops.empty()) {
      steps.push_back("drop " + drops[pick(drops.size())] + " " + std::to_string(rng() % 100000));
    } else if (roll < 94 && knobs.Allows("freeze")) {
      // Frozen polls are resumed by a later step, or once the others have ended.
      steps.push_back((roll < 92 ? "freeze " : "thaw ") + std::to_string(pick(16)));
    } else if (roll < 96) {
      steps.push_back("list");
    } else if (roll < 97 && knobs.Allows("refused-perch")) {
      std::string refusal = kRefusals[pick(std::size(kRefusals))];
      if (refusal == "link" && !knobs.Allows("refused-link")) refusal = "owner";
      steps.push_back("crowd " + std::to_string(pick(40)) + " " + std::to_string(pick(40)) + " " + refusal);
    } else if (roll < 98 && (knobs.Allows("root-link") || knobs.Allows("root-writable-parent"))) {
      std::string kind = kRootKinds[pick(std::size(kRootKinds))];
      // The branch is entered with at least one of the two allowed, so swapping a forbidden kind
      // yields the allowed one.
      if (!knobs.Allows("root-" + kind)) kind = kind == "link" ? "writable-parent" : "link";
      steps.push_back("root " + kind);
    } else {
      steps.push_back("sleep " + std::to_string(pick(150)));
    }
  }
  return steps;
}

}  // namespace storm
