#include "owner_tag.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace testkit {
namespace {

// `text` as a decimal number of at most `digits` digits; nullopt otherwise.
std::optional<unsigned long long> Number(std::string_view text, size_t digits) {
  if (text.empty() || text.size() > digits) return std::nullopt;
  unsigned long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

}  // namespace

unsigned long long OwnPidNamespace() {
  struct stat st;
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

std::string OwnerTag() {
  std::string tag = std::to_string(::getpid()) + "-";
  if (const unsigned long long ns = OwnPidNamespace(); ns != 0) tag += std::to_string(ns) + "-";
  return tag;
}

// A pid that cannot be told apart from a live one (another user's, say) counts as
// alive: a leftover stays rather than be taken from under its owner.
bool OwnerGone(std::string_view rest, unsigned long long own_namespace) {
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  const std::optional<unsigned long long> pid = Number(rest.substr(0, dash), 10);
  if (!pid || *pid == 0 || *pid > 0x7fffffff || *pid == static_cast<unsigned long long>(::getpid())) {
    return false;
  }
  const std::string_view tail = rest.substr(dash + 1);
  if (const size_t second = tail.find('-'); second != std::string_view::npos) {
    const std::optional<unsigned long long> ns = Number(tail.substr(0, second), 20);
    if (!ns || *ns != own_namespace) return false;
  }
  return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

}  // namespace testkit
