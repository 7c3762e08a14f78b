// Figure 5: how list, a draining poll and concurrent deliveries grow with the
// number of perches and messages.
//
// The list and drain figures are about the reader, so their perches and messages
// are written straight into the on-disk layout, with avik's own record and
// message encoders and without the writer's flushes; seeding ten thousand through
// avik would take minutes and measure nothing those figures are about. The
// delivery figure is about the writer and runs avik for every message.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "figures.h"
#include "message_store.h"
#include "perch_record.h"

namespace bench {
namespace {

const std::vector<int> kSizes = {100, 1000, 10000};
constexpr double kListTarget = 0.100;
constexpr double kDrainTarget = 0.500;
constexpr int kSenders = 4;
constexpr int kDeliveryRounds = 3;

void MakeDir(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    Fail("mkdir " + path.string() + ": " + std::strerror(errno));
  }
}

void WriteFile(int dir_fd, const std::string& name, std::string_view bytes) {
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) Fail("cannot write " + name + ": " + std::strerror(err));
}

// A registered perch whose record names this process, so list counts it active.
void SeedPerch(const std::filesystem::path& root, const std::string& id) {
  std::filesystem::path dir = root / id;
  MakeDir(dir);
  MakeDir(dir / avik::kInboxDir);
  avik::PerchRecord record;
  record.avik_id = id;
  record.pid = ::getpid();
  record.started = "2026-01-01T00:00:00Z";
  record.session_id = "bench";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + dir.string());
  WriteFile(fd, "info.json", avik::SerializeRecord(record));
  WriteFile(fd, "ready", "");
  ::close(fd);
}

// n pending messages, named as avik names them so they sort by send time.
void SeedMessages(const std::filesystem::path& perch, int n) {
  std::filesystem::path inbox = perch / avik::kInboxDir;
  int fd = ::open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open " + inbox.string());
  for (int i = 0; i < n; ++i) {
    avik::Message message;
    message.sender = "sender";
    message.sent_nanos = 1'700'000'000'000'000'000 + i;
    message.body = "message " + std::to_string(i) + " of a backlog\n";
    char name[64];
    std::snprintf(name, sizeof name, "%020lld.%d.%08x", static_cast<long long>(message.sent_nanos),
                  static_cast<int>(::getpid()), static_cast<unsigned>(i));
    WriteFile(fd, name, avik::EncodeMessage(message));
  }
  ::close(fd);
}

// prefix followed by n; spelled out because GCC 12 warns falsely (-Wrestrict) about
// "literal" + std::to_string(n) once inlined.
std::string Numbered(std::string_view prefix, int n) {
  std::string name(prefix);
  name += std::to_string(n);
  return name;
}

size_t Count(std::string_view text, std::string_view token) {
  size_t count = 0;
  for (size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
    ++count;
  }
  return count;
}

double TimeAvik(AvikHome& home, std::vector<std::string> args, Outcome& outcome) {
  Clock::time_point start = Clock::now();
  outcome = home.Run(std::move(args));
  return Seconds(Clock::now() - start);
}

// "a / b / c unit (xb/a, xc/b)"
std::string Steps(const std::vector<double>& values, std::string_view unit, int digits) {
  std::string text, ratios;
  for (size_t i = 0; i < values.size(); ++i) {
    text += (i ? " / " : "") + Fixed(values[i], digits);
    if (i) ratios += (i > 1 ? ", x" : "x") + Fixed(values[i] / values[i - 1], 1);
  }
  return text + " " + std::string(unit) + " (" + ratios + ")";
}

Row ListRow(const Setup& setup) {
  AvikHome home(setup);
  std::vector<std::filesystem::path> roots;
  for (int n : kSizes) {
    std::filesystem::path root = home.path() / Numbered("list", n);
    MakeDir(root);
    MakeDir(root / "avikery");
    for (int i = 0; i < n; ++i) SeedPerch(root / "avikery", Numbered("p", i));
    roots.push_back(root);
  }
  std::vector<std::vector<double>> times(kSizes.size());
  for (int round = 0; round < setup.rounds; ++round) {
    for (size_t s = 0; s < kSizes.size(); ++s) {
      // Each size has its own QVT_HOME; the run sees only its own perches.
      Environ env({{"HOME", home.path().string()}, {"QVT_HOME", roots[s].string()}});
      Clock::time_point start = Clock::now();
      Outcome outcome = SpawnAndWait(home.Argv({"list", "--all"}), env.get(), "");
      times[s].push_back(Seconds(Clock::now() - start));
      if (!outcome.success() || Count(outcome.err, "ACTIVE:") != size_t(kSizes[s])) {
        Fail("list --all did not show " + std::to_string(kSizes[s]) + " active perches");
      }
    }
  }
  std::vector<double> ms;
  for (const auto& t : times) ms.push_back(Median(t) * 1e3);
  return {"5", "list --all over 100 / 1k / 10k perches", Steps(ms, "ms", 1),
          AtMost("100 ms at 10k"), ms.back() <= kListTarget * 1e3};
}

Row DrainRow(const Setup& setup) {
  AvikHome home(setup);
  std::filesystem::path root = home.PerchRoot();
  std::filesystem::create_directories(root);
  std::vector<std::vector<double>> times(kSizes.size());
  for (int round = 0; round < setup.rounds; ++round) {
    for (size_t s = 0; s < kSizes.size(); ++s) {
      // A fresh perch each time: the drained messages stay behind in done/.
      std::string id = Numbered("d", kSizes[s]) + Numbered("r", round);
      SeedPerch(root, id);
      SeedMessages(root / id, kSizes[s]);
      Outcome outcome;
      times[s].push_back(TimeAvik(home, {"poll", id, "--once"}, outcome));
      if (Count(outcome.out, "__REPLY_TO__:") != size_t(kSizes[s])) {
        Fail("poll --once did not print all " + std::to_string(kSizes[s]) + " messages");
      }
    }
  }
  std::vector<double> ms;
  for (const auto& t : times) ms.push_back(Median(t) * 1e3);
  return {"5", "poll draining 100 / 1k / 10k messages", Steps(ms, "ms", 1), AtMost("500 ms at 10k"),
          ms.back() <= kDrainTarget * 1e3};
}

// n deliveries to one perch from kSenders threads at once; messages per second.
double DeliveryRate(const Setup& setup, int n) {
  AvikHome home(setup);
  home.Run({"setup", "target"});
  std::vector<std::thread> senders;
  std::vector<std::string> errors(kSenders);
  Clock::time_point start = Clock::now();
  for (int k = 0; k < kSenders; ++k) {
    senders.emplace_back([&, k] {
      std::vector<std::string> argv =
          home.Argv({"deliver", "target", "sender" + std::to_string(k)});
      for (int i = k; i < n; i += kSenders) {
        Outcome outcome = SpawnAndWait(argv, home.env(), "message " + std::to_string(i) + "\n");
        if (!outcome.success()) errors[k] = outcome.err;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  double elapsed = Seconds(Clock::now() - start);
  for (const std::string& e : errors) {
    if (!e.empty()) Fail("deliver failed: " + e);
  }
  return n / elapsed;
}

Row DeliveryRow(const Setup& setup) {
  std::vector<std::vector<double>> rates(kSizes.size());
  for (int round = 0; round < std::min(setup.rounds, kDeliveryRounds); ++round) {
    for (size_t s = 0; s < kSizes.size(); ++s) rates[s].push_back(DeliveryRate(setup, kSizes[s]));
  }
  std::vector<double> medians;
  for (const auto& r : rates) medians.push_back(Median(r));
  return {"5", "deliveries by 4 senders, 100 / 1k / 10k", Steps(medians, "msg/s", 0), "",
          std::nullopt};
}

}  // namespace

std::vector<Row> GrowthFigures(const Setup& setup) {
  return {ListRow(setup), DrainRow(setup), DeliveryRow(setup)};
}

}  // namespace bench
