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

std::string Line(const std::string& text) {
  return text.empty() || text.back() == '\n' ? text : text + '\n';
}

}  // namespace

std::string JsonSuiteStarted(size_t test_count) {
  return Json{{"type", "suite"}, {"event", "started"}, {"test_count", test_count}}.dump();
}

std::string JsonTestStarted(std::string_view name) {
  return Json{{"type", "test"}, {"event", "started"}, {"name", Utf8(name)}}.dump();
}

std::string JsonTestFinished(const CaseResult& r, bool show_output, bool flaky_fails) {
  const Outcome outcome = OutcomeOf(r, flaky_fails);
  const bool failed = outcome == Outcome::kFailed;
  const bool ran = outcome == Outcome::kPassed || failed;
  Json event{{"type", "test"},
             {"name", Utf8(r.name)},
             {"event", failed ? "failed" : ran ? "ok" : "ignored"}};
  if (ran) event["exec_time"] = Seconds(r.duration);
  std::string text;
  for (size_t i = 0; i < r.earlier.size(); ++i) {
    const Attempt& a = r.earlier[i];
    text += "attempt " + std::to_string(i + 1) + " failed: " + Line(a.message) + a.output +
            a.transcript;
  }
  if (failed) text += Line(VerdictMessage(r, flaky_fails));
  if (failed || show_output) text += r.output + r.transcript;
  if (ran && !text.empty()) event["stdout"] = Utf8(text);
  if (!ran && !r.message.empty()) event["message"] = Utf8(r.message);
  if (r.flaky) event["flaky"] = true;
  if (r.interrupted) event["interrupted"] = true;
  return event.dump();
}

std::string JsonSuiteFinished(const Tally& t, const RunTotals& totals,
                              std::chrono::nanoseconds wall) {
  const bool ok = t.failed == 0 && t.not_run == 0 && totals.signal == 0;
  Json event{{"type", "suite"},
             {"event", ok ? "ok" : "failed"},
             {"passed", t.passed},
             {"failed", t.failed},
             {"ignored", t.ignored + t.not_run},
             {"measured", 0},
             {"filtered_out", totals.filtered_out},
             {"exec_time", Seconds(wall)}};
  if (totals.other_shards != 0) event["other_shards"] = totals.other_shards;
  return event.dump();
}

}  // namespace testkit
