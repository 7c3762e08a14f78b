/*
 * Converts perch records to and from JSON text and decides whether the process a record names is
 * still running. Parsing tries a small reader for flat objects first; whatever that reader
 * declines goes to the full JSON parser, which alone produces error texts, so the two must agree
 * on every record the small one accepts. Liveness combines three facts from the record: the pid
 * namespace, the pid, and the process start time that tells a reused pid from the original.
 */
#include "perch_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>

#include "file_io.h"
#include "json_text.h"

namespace avik {
namespace {

// Bytes that are not valid UTF-8 become the replacement character; with the default handler dump
// would throw on them.
std::string JsonString(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing key is a success and leaves `out` as it was; only a value of another type fails.
bool ReadString(const nlohmann::json& object, const char* key, std::string& out,
                std::string* error) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_string()) {
    if (error) *error = std::string("\"") + key + "\" is not a string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// The records this tool and its hosts write are flat objects of plain strings and
// integers. Reading those without building a JSON document keeps `list` over
// thousands of perches fast; anything else (escapes, non-ASCII, nesting, other
// value types, malformed text) returns nullopt and goes to the full parser.
class FlatRecordReader {
 public:
  explicit FlatRecordReader(std::string_view text) : text_(text) {}

  // nullopt means "not for this reader", not "malformed": the caller then parses the text again
  // from the start. A repeated key overwrites the earlier value.
  std::optional<PerchRecord> Read() {
    PerchRecord record;
    SkipSpace();
    if (!Take('{')) return std::nullopt;
    SkipSpace();
    if (Take('}')) return End(record);
    for (;;) {
      std::string_view key, value;
      SkipSpace();
      if (!String(key)) return std::nullopt;
      SkipSpace();
      if (!Take(':')) return std::nullopt;
      SkipSpace();
      if (Peek() == '"') {
        if (!String(value) || !SetString(record, key, value)) return std::nullopt;
      } else {
        int64_t number;
        if (!Integer(number) || !SetNumber(record, key, number)) return std::nullopt;
      }
      SkipSpace();
      if (Take('}')) return End(record);
      if (!Take(',')) return std::nullopt;
    }
  }

 private:
  // The '\0' at the end of the text matches none of the characters looked for, so callers need no
  // bounds check.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }
  // Yields a view into the text, without the quotes. Nothing is unescaped, which is why a
  // backslash has to be refused here.
  bool String(std::string_view& out) {
    if (!Take('"')) return false;
    size_t start = pos_;
    for (; pos_ < text_.size(); ++pos_) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        // The length is taken before pos_ steps past the closing quote: for "ab" at the start of
        // the text, start is 1 and pos_ is 3, giving length 2 and leaving pos_ at 4.
        out = text_.substr(start, pos_++ - start);
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  }
  bool Integer(int64_t& out) {
    size_t start = pos_;
    if (Peek() == '-') ++pos_;
    while (Peek() >= '0' && Peek() <= '9') ++pos_;
    std::string_view digits = text_.substr(start, pos_ - start);
    if (Peek() == '.' || Peek() == 'e' || Peek() == 'E') return false;
    // JSON has no leading zeros: such a record is not one, whichever path reads it.
    std::string_view magnitude = digits.substr(digits.starts_with('-') ? 1 : 0);
    if (magnitude.size() > 1 && magnitude[0] == '0') return false;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // A lone '-', no digits at all (as with true or null) and values beyond int64_t end up here as
    // failures.
    return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
  }
  static bool SetString(PerchRecord& r, std::string_view key, std::string_view value) {
    // A string under a numeric key is left to the full parser, which rejects it for pid and
    // ignores it for the other two. Unknown keys are accepted and dropped.
    if (key == "pid" || key == "pid_start" || key == "pid_ns") return false;
    if (key == "avik_id") r.avik_id = value;
    if (key == "mode") r.mode = value;
    if (key == "started") r.started = value;
    if (key == "session_id") r.session_id = value;
    if (key == "state") r.state = value;
    return true;
  }
  static bool SetNumber(PerchRecord& r, std::string_view key, int64_t value) {
    if (key == "pid_start") {
      r.pid_start = value;
      return true;
    }
    if (key == "pid_ns") {
      r.pid_ns = value;
      return true;
    }
    // A number under a string key is declined so that the full parser can name the offending key
    // in its error.
    if (key != "pid")
      return key != "avik_id" && key != "mode" && key != "started" && key != "session_id" &&
             key != "state";
    r.pid = value;
    return true;
  }
  std::optional<PerchRecord> End(PerchRecord& record) {
    SkipSpace();
    if (pos_ != text_.size()) return std::nullopt;
    return std::move(record);
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// pid_start and pid_ns are written only when positive; zero or less means unknown, and the checks
// below read it that way.
std::string SerializeRecord(const PerchRecord& record) {
  return "{\"avik_id\":" + JsonString(record.avik_id) + ",\"pid\":" + std::to_string(record.pid) +
         ",\"mode\":" + JsonString(record.mode) + ",\"started\":" + JsonString(record.started) +
         ",\"session_id\":" + JsonString(record.session_id) +
         ",\"state\":" + JsonString(record.state) +
         (record.pid_start > 0 ? ",\"pid_start\":" + std::to_string(record.pid_start) : "") +
         (record.pid_ns > 0 ? ",\"pid_ns\":" + std::to_string(record.pid_ns) : "") + "}";
}

std::optional<PerchRecord> ParseRecord(std::string_view text, std::string* error) {
  if (std::optional<PerchRecord> flat = FlatRecordReader(text).Read()) return flat;
  nlohmann::json object = ParseJson<nlohmann::json>(text);
  if (!object.is_object()) {
    if (error) *error = object.is_discarded() ? "not valid JSON" : "not a JSON object";
    return std::nullopt;
  }
  PerchRecord record;
  if (!ReadString(object, "avik_id", record.avik_id, error) ||
      !ReadString(object, "mode", record.mode, error) ||
      !ReadString(object, "started", record.started, error) ||
      !ReadString(object, "session_id", record.session_id, error) ||
      !ReadString(object, "state", record.state, error)) {
    return std::nullopt;
  }
  auto pid = object.find("pid");
  if (pid != object.end()) {
    if (!pid->is_number_integer()) {
      if (error) *error = "\"pid\" is not an integer";
      return std::nullopt;
    }
    record.pid = pid->get<int64_t>();
  }
  auto start = object.find("pid_start");
  // Unlike pid, a pid_start or pid_ns of the wrong type does not reject the record; it is treated
  // as absent.
  if (start != object.end() && start->is_number_integer()) record.pid_start = start->get<int64_t>();
  auto ns = object.find("pid_ns");
  if (ns != object.end() && ns->is_number_integer()) record.pid_ns = ns->get<int64_t>();
  return record;
}

bool IsProcessAlive(int64_t pid) {
  // 0 and negative values would address process groups.
  if (pid <= 0 || pid > 0x7fffffff) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists but
  // belongs to someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace avik

namespace avik {

// Returns 0 when the start time cannot be learned.
int64_t ProcessStartTicks(int64_t pid) {
  if (pid <= 0 || pid > 0x7fffffff) return 0;
  std::string stat;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  if (!TryReadFileAt(AT_FDCWD, path.c_str(), 4096, stat)) return 0;
  // The name in parentheses may hold anything, so fields are counted after its
  // last ')': state is field 3 there, starttime field 22.
  size_t pos = stat.rfind(')');
  if (pos == std::string::npos) return 0;
  // Each pass moves pos to the space before the next field: the first stops before field 3, the
  // twentieth and last before field 22.
  for (int field = 2; field < 22; ++field) {
    pos = stat.find(' ', pos + 1);
    if (pos == std::string::npos) return 0;
  }
  int64_t ticks = 0;
  const char* begin = stat.data() + pos + 1;
  std::from_chars(begin, stat.data() + stat.size(), ticks);
  return ticks;
}

int64_t OwnPidNamespace() {
  // One look per process: list asks for every perch, from two threads.
  static const int64_t kOwn = [] {
    struct stat st;
    return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<int64_t>(st.st_ino) : int64_t{0};
  }();
  return kOwn;
}

// An unknown namespace on either side counts as a match, so records without pid_ns are still
// judged by their pid.
bool IsPidFromHere(const PerchRecord& record) {
  return record.pid_ns <= 0 || OwnPidNamespace() <= 0 || record.pid_ns == OwnPidNamespace();
}

// The namespace comes first because a pid means nothing outside its own. A record with pid 812 and
// pid_start 5000 is dead if pid 812 now shows 9000: the number went to a later process.
bool IsRecordProcessAlive(const PerchRecord& record) {
  if (!IsPidFromHere(record)) return false;
  if (!IsProcessAlive(record.pid)) return false;
  if (record.pid_start <= 0) return true;
  int64_t now = ProcessStartTicks(record.pid);
  // Without /proc there is nothing to compare with: the pid decides.
  return now == 0 || now == record.pid_start;
}

}  // namespace avik
