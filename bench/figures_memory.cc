// Figure 7: the peak memory of printing one 16 MiB message, per output mode. A
// body of NULs is the worst case for JSON (six bytes of escape each); random
// bytes go out as base64. The target is two copies of the message: it is read
// whole, and everything else is made and written in pieces.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "figures.h"
#include "message_store.h"

namespace bench {
namespace {

constexpr size_t kBodyBytes = avik::kMaxBodyBytes;
constexpr double kMiB = 1024.0 * 1024.0;

// Writes a pending message of `id` whose body is kBodyBytes made by `fill`, in
// pieces. The bench never holds the body: a child started with posix_spawn
// reports the larger of its own peak and its parent's, so a bench that held
// 16 MiB would see no figure below that.
template <typename Fill>
void Store(AvikHome& home, const std::string& id, int serial, Fill fill) {
  std::filesystem::path perch = home.PerchRoot() / id;
  std::string name = "0000000000000000000" + std::to_string(serial) + ".1.0011aabb";
  std::filesystem::path temp = perch / "tmp" / name;
  std::filesystem::create_directories(perch / "tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("create " + temp.string() + ": " + std::strerror(errno));
  // The on-disk format of message_store.h.
  std::string piece = "avik-message 1\nfrom sender\nsent 1\nkind message\ndeferred 0\nlength " +
                      std::to_string(kBodyBytes) + "\n\n";
  bool ok = ::write(fd, piece.data(), piece.size()) == ssize_t(piece.size());
  for (size_t done = 0; ok && done < kBodyBytes; done += piece.size()) {
    piece.assign(std::min<size_t>(65536, kBodyBytes - done), '\0');
    fill(piece);
    ok = ::write(fd, piece.data(), piece.size()) == ssize_t(piece.size());
  }
  int err = errno;
  ::close(fd);
  if (!ok) Fail("write " + temp.string() + ": " + std::strerror(err));
  std::filesystem::rename(temp, perch / "inbox" / name);
}

// Runs avik with its output read and dropped as it comes; its peak resident set.
double PeakMiB(AvikHome& home, const std::vector<std::string>& args) {
  Background run(home.Argv(args), home.env());
  char chunk[65536];
  for (ssize_t n; (n = ::read(run.out(), chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno != EINTR) Fail(std::string("reading avik: ") + std::strerror(errno));
  }
  struct rusage usage;
  int status = run.Wait(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("avik " + args[0] + " failed");
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

std::vector<Row> MemoryFigures(const Setup& setup) {
  std::mt19937_64 random(16);
  auto nuls = [](std::string&) {};
  auto noise = [&](std::string& piece) {
    for (char& c : piece) c = static_cast<char>(random());
  };
  const double target = 2 * static_cast<double>(kBodyBytes) / kMiB;
  std::vector<Row> rows;
  auto row = [&](const std::string& what, std::vector<double> peaks) {
    double peak = Median(std::move(peaks));
    rows.push_back({"7", "peak RSS, one 16 MiB body of " + what, Fixed(peak, 1) + " MiB",
                    AtMost(Fixed(target, 1) + " MiB"), peak <= target});
  };
  AvikHome home(setup);
  home.Run({"setup", "big"});
  int serial = 0;
  auto measure = [&](const std::string& kind, auto fill) {
    std::vector<double> text, json, psyche;
    for (int round = 0; round < setup.rounds; ++round) {
      Store(home, "big", ++serial % 10, fill);
      psyche.push_back(PeakMiB(home, {"live", "psyche-download", "big"}));
      json.push_back(PeakMiB(home, {"poll", "big", "--once", "--json"}));
      Store(home, "big", ++serial % 10, fill);
      text.push_back(PeakMiB(home, {"poll", "big", "--once"}));
    }
    row(kind + ", poll", text);
    row(kind + ", poll --json", json);
    row(kind + ", live psyche-download", psyche);
  };
  measure("NULs", nuls);
  measure("random bytes", noise);
  // What a process that reads nothing big reports, for scale.
  std::vector<double> floor;
  for (int round = 0; round < setup.rounds; ++round) floor.push_back(PeakMiB(home, {"--version"}));
  rows.push_back({"7", "peak RSS of avik --version, for scale", Fixed(Median(floor), 1) + " MiB",
                  "", std::nullopt});
  return rows;
}

}  // namespace bench
