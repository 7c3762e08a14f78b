/*
 * Builds each event as an ordered JSON object, whose keys keep the order they are added in, and
 * returns it as a single line without the closing newline. Names, messages, paths and captured
 * output go through Utf8 first, because dump() throws on a string that is not valid UTF-8. The
 * functions share no state, so putting the events in order is up to the caller.
 */
#include "json_events.h"

#include <nlohmann/json.hpp>

#include "text.h"

namespace testkit {
namespace {

using Json = nlohmann::ordered_json;

double Seconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

std::string Utf8(std::string_view bytes) {
  return DecodeLossy(bytes);
}

// Ends non-empty text with a newline, so that the piece joined after it starts on a fresh line;
// empty text stays empty.
std::string Line(const std::string& text) {
  return text.empty() || text.back() == '\n' ? text : text + '\n';
}

}  // namespace

std::string JsonSuiteStarted(size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
  Json event{{"type", "suite"}, {"event", "started"}, {"test_count", test_count}};
  if (shuffle_seed) event["shuffle_seed"] = *shuffle_seed;
  return event.dump();
}

std::string JsonTestTimeout(std::string_view name) {
  return Json{{"type", "test"}, {"event", "timeout"}, {"name", Utf8(name)}}.dump();
}

std::string JsonTestStarted(std::string_view name) {
  return Json{{"type", "test"}, {"event", "started"}, {"name", Utf8(name)}}.dump();
}

std::string JsonTestFinished(const CaseResult& r, bool show_output, bool flaky_fails) {
  // The same flaky_fails goes to OutcomeOf and VerdictMessage, so the event and its message follow
  // one rule.
  const Outcome outcome = OutcomeOf(r, flaky_fails);
  const bool failed = outcome == Outcome::kFailed;
  // Any outcome but passed or failed is reported as "ignored", without exec_time or stdout.
  const bool ran = outcome == Outcome::kPassed || failed;
  Json event{{"type", "test"},
             {"name", Utf8(r.name)},
             {"event", failed ? "failed" : ran ? "ok" : "ignored"}};
  if (ran) event["exec_time"] = Seconds(r.duration);
  std::string text;
  // Earlier attempts are written whatever show_output says, numbered from 1, so a case that passed
  // on its third try shows "attempt 1 failed: " and "attempt 2 failed: ".
  for (size_t i = 0; i < r.earlier.size(); ++i) {
    const Attempt& a = r.earlier[i];
    text += "attempt " + std::to_string(i + 1) + " failed: " + Line(a.message) + a.output +
            a.transcript;
  }
  if (failed) text += Line(VerdictMessage(r, flaky_fails));
  // This is the last attempt's output, kept for a failure or on request. Text gathered for a case
  // that did not run is dropped by the check on ran below.
  if (failed || show_output) text += r.output + r.transcript;
  if (ran && !text.empty()) event["stdout"] = Utf8(text);
  if (!ran && !r.message.empty()) event["message"] = Utf8(r.message);
  if (failed && r.timed_out) event["reason"] = "time limit exceeded";
  if (r.flaky) event["flaky"] = true;
  if (r.interrupted) event["interrupted"] = true;
  return event.dump();
}

std::string JsonSuiteFinished(const Tally& t, const RunTotals& totals,
                              std::chrono::nanoseconds wall) {
  // No failures is not enough: a case that never ran, a stop signal or a fault of the run also
  // makes the suite "failed".
  const bool ok = t.failed == 0 && t.not_run == 0 && totals.signal == 0 && totals.faults.empty();
  // Cases that never ran are added to the ignored ones: 3 ignored and 2 not run are written as 5.
  Json event{{"type", "suite"},
             {"event", ok ? "ok" : "failed"},
             {"passed", t.passed},
             {"failed", t.failed},
             {"ignored", t.ignored + t.not_run},
             {"measured", 0},
             {"filtered_out", totals.filtered_out},
             {"exec_time", Seconds(wall)}};
  if (totals.other_shards != 0) event["other_shards"] = totals.other_shards;
  if (!totals.faults.empty()) {
    Json faults = Json::array();
    for (const RunFault& f : totals.faults) faults.push_back(Utf8(f.message));
    event["run_failed"] = std::move(faults);
  }
  return event.dump();
}

std::string JsonDiscoveryStarted() {
  return Json{{"type", "suite"}, {"event", "discovery"}}.dump();
}

std::string JsonTestDiscovered(const CaseRecord& c) {
  return Json{{"type", "test"},
              {"event", "discovered"},
              {"name", Utf8(c.name)},
              {"ignore", c.ignored},
              {"ignore_message", Utf8(c.ignore_reason)},
              {"source_path", Utf8(c.source_file)},
              {"start_line", c.start_line},
              {"start_col", c.start_column},
              {"end_line", c.end_line},
              {"end_col", c.end_column}}
      .dump();
}

std::string JsonDiscoveryCompleted(size_t tests, size_t ignored) {
  return Json{{"type", "suite"}, {"event", "completed"}, {"tests", tests},
              {"benchmarks", 0},  {"total", tests},       {"ignored", ignored}}
      .dump();
}

}  // namespace testkit
