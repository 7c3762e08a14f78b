// The record --rerun-failed goes by, between processes that update it at once and
// on a record that cannot be written or trusted.

#include "rerun_record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "check.h"
#include "fd.h"
#include "run_table_test_support.h"
#include "temp_dir.h"

namespace testkit {
namespace {

// A child process running `body`; it ends when `body` returns, with status 0 when
// `body` said true. `body` may block on `go` until the test lets it on.
struct Child {
  pid_t pid = -1;
  Fd ready;  // a byte once the child is ready to be let go
  Fd go;     // a byte lets the child go on (later children hold copies: no EOF)
  Fd report;
};

Child Fork(const std::function<bool(std::string& report, const Fd& go, const Fd& ready)>& body) {
  Pipe ready = MakePipe(), go = MakePipe(), report = MakePipe();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ready.read.Reset(), go.write.Reset(), report.read.Reset();
    std::string text;
    const bool ok = body(text, go.read, ready.write);
    (void)!::write(report.write.get(), text.data(), text.size());
    ::_exit(ok ? 0 : 1);
  }
  return Child{pid, std::move(ready.read), std::move(go.write), std::move(report.read)};
}

// Lets a child that waits in AwaitGo go on.
void Release(const Child& child) {
  ASSERT_EQ(::write(child.go.get(), "g", 1), 1);
}

// The child's exit status and what it reported.
std::pair<int, std::string> Wait(Child& child) {
  std::string text = ReadAll(child.report);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

void Signal(const Fd& ready) {
  (void)!::write(ready.get(), "r", 1);
}
void AwaitGo(const Fd& go) {
  char byte;
  while (::read(go.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}
void AwaitReady(const Child& child) {
  char byte;
  ASSERT_EQ(::read(child.ready.get(), &byte, 1), 1);
}

std::set<std::string> PassedIn(const std::filesystem::path& record) {
  std::string why;
  return ReadRerunRecord(record, why).value_or(RerunRecord{}).passed;
}

// Two runs take x and y at once; A passes x and fails y, B the other way round.
// Whichever ends last says what its cases did; z, which neither took, stays.
TEST(RerunRecordTest, TwoRunsAtOnceLeaveWhatTheLastToEndFound) {
  struct Order {
    const char* first;
    std::set<std::string> passed;
  };
  for (const Order& order : {Order{"A", {"y", "z"}}, Order{"B", {"x", "z"}}}) {
    SCOPED_TRACE(std::string(order.first) + " ends first");
    TempDir dir = TempDir::CreateOwned("kit-rerun-");
    const std::filesystem::path record = dir.path() / "suite.last-run";
    ASSERT_EQ(RecordRunEnded(record, {"x", "y", "z"}, {}), "");
    auto run = [&](std::string passes, std::string fails) {
      return Fork([=](std::string& report, const Fd& go, const Fd& ready) {
        report = RecordRunStarting(record, {"x", "y"});
        Signal(ready);
        AwaitGo(go);
        report += RecordRunEnded(record, {passes}, {fails});
        return report.empty();
      });
    };
    Child a = run("x", "y"), b = run("y", "x");
    AwaitReady(a);
    AwaitReady(b);
    EXPECT_EQ(PassedIn(record), std::set<std::string>{"z"});
    Child& first = *order.first == 'A' ? a : b;
    Child& second = *order.first == 'A' ? b : a;
    Release(first);
    EXPECT_EQ(Wait(first), std::make_pair(0, std::string()));
    Release(second);
    EXPECT_EQ(Wait(second), std::make_pair(0, std::string()));
    EXPECT_EQ(PassedIn(record), order.passed);
  }
}

TEST(RerunRecordTest, RunsEndingAtOnceLoseNoUpdate) {
  TempDir dir = TempDir::CreateOwned("kit-rerun-");
  const std::filesystem::path record = dir.path() / "suite.last-run";
  Pipe go = MakePipe();
  std::vector<Child> children;
  std::set<std::string> names;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "case_" + std::to_string(i);
    names.insert(name);
    children.push_back(Fork([&, name](std::string& report, const Fd&, const Fd&) {
      go.write.Reset();
      AwaitGo(go.read);
      report = RecordRunEnded(record, {name}, {});
      return report.empty();
    }));
  }
  go.write.Reset();  // every child goes at once
  for (Child& child : children) EXPECT_EQ(Wait(child).first, 0);
  EXPECT_EQ(PassedIn(record), names);
}

void Passes() {}
void Fails() {
  Fail("fails");
}
const CaseRecord kCases[] = {{"a_passes", &Passes, "f", 1},
                             {"b_fails", &Fails, "f", 2},
                             {"c_passes", &Passes, "f", 3}};

std::vector<std::string> Ran(const std::string& out) {
  std::vector<std::string> ran;
  for (const std::string& line : LinesOf(out)) {
    if (line.starts_with("test ")) ran.push_back(line.substr(5, line.find(" ...") - 5));
  }
  return ran;
}

// A record that cannot be written is named with its errno, and --rerun-failed then
// runs every case: here a folder where the record should be.
TEST(RerunRecordTest, UnwritableRecordIsNamedAndRerunFailedRunsEverything) {
  TempDir dir = TempDir::CreateOwned("kit-rerun-");
  const std::filesystem::path record = dir.path() / "suite.last-run";
  std::filesystem::create_directory(record);
  TableRun o = RunTableWith({"--test-threads", "1"}, kCases, {.rerun_record = record});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(Contains(o.err, "warning: the record for --rerun-failed is not kept: cannot open " +
                                  record.string() + ": Is a directory (errno 21)\n"))
      << o.err;
  o = RunTableWith({"--rerun-failed", "--test-threads", "1"}, kCases, {.rerun_record = record});
  EXPECT_EQ(Ran(o.out), (std::vector<std::string>{"a_passes", "b_fails", "c_passes"})) << o.out;
  EXPECT_TRUE(Contains(o.err, "--rerun-failed: cannot trust the record, as this user cannot "
                              "update it: cannot open " +
                                  record.string() + ": Is a directory (errno 21), so every "
                                                    "selected case runs\n"))
      << o.err;
}

// A green record that this user cannot update (another user's build tree) says
// nothing of the runs since: --rerun-failed runs every case, and says why.
TEST(RerunRecordTest, RecordThisUserCannotUpdateIsNotTrusted) {
  TempDir dir = TempDir::CreateOwned("kit-rerun-");
  const std::filesystem::path record = dir.path() / "suite.last-run";
  ASSERT_EQ(RecordRunEnded(record, {"a_passes", "b_fails", "c_passes"}, {}), "");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(record.c_str(), 0444);
  Child child = Fork([&](std::string& report, const Fd&, const Fd&) {
    // Root writes whatever the mode says: the record is another user's then.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      report = "cannot become another user";
      return false;
    }
    const TableRun o =
        RunTableWith({"--rerun-failed", "--test-threads", "1"}, kCases, {.rerun_record = record});
    report = o.out + o.err;
    return Ran(o.out).size() == 3 && Contains(o.err, "cannot trust the record, as this user "
                                                     "cannot update it: cannot open " +
                                                         record.string() + ": Permission denied (errno 13)");
  });
  const auto [status, report] = Wait(child);
  EXPECT_EQ(status, 0) << report;
  EXPECT_EQ(PassedIn(record).size(), 3u);
}


// A record that could be kept at the run's start but not at its end is named then.
std::filesystem::path g_record;
void TakesTheRecordsPlace() {
  std::filesystem::remove(g_record);
  std::filesystem::create_directory(g_record);
}

TEST(RerunRecordTest, RecordThatCannotBeKeptAtTheEndIsNamed) {
  TempDir dir = TempDir::CreateOwned("kit-rerun-");
  g_record = dir.path() / "suite.last-run";
  const CaseRecord cases[] = {{"a_takes_its_place", &TakesTheRecordsPlace, "f", 1}};
  const TableRun o = RunTableWith({}, cases, {.rerun_record = g_record});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(Contains(o.err, "warning: the record for --rerun-failed is not kept: cannot open " +
                                  g_record.string() + ": Is a directory (errno 21)\n"))
      << o.err;
}


// A record that was read but cannot be kept (the disk refuses the write) warns
// once; --rerun-failed, which took nothing out, has no more to say.
TEST(RerunRecordTest, RecordReadButNotKeptWarnsOnlyOfThat) {
  TempDir dir = TempDir::CreateOwned("kit-rerun-");
  const std::filesystem::path record = dir.path() / "suite.last-run";
  ASSERT_EQ(RecordRunEnded(record, {}, {"a_passes", "b_fails", "c_passes"}), "");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit tiny = before;
  tiny.rlim_cur = 4;
  struct sigaction ignore {}, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const TableRun o =
      RunTableWith({"--rerun-failed", "--test-threads", "1"}, kCases, {.rerun_record = record});
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(Ran(o.out).size(), 3u) << o.out;
  EXPECT_TRUE(Contains(o.err, "warning: the record for --rerun-failed is not kept: cannot write " +
                                  record.string() + ": File too large"))
      << o.err;
  EXPECT_FALSE(Contains(o.err, "cannot be trusted")) << o.err;
}

}  // namespace
}  // namespace testkit
