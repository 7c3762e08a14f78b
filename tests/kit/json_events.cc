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

}  // namespace

std::string JsonSuiteStarted(size_t test_count) {
  return Json{{"type", "suite"}, {"event", "started"}, {"test_count", test_count}}.dump();
}

std::string JsonTestStarted(std::string_view name) {
  return Json{{"type", "test"}, {"event", "started"}, {"name", Utf8(name)}}.dump();
}

std::string JsonTestFinished(const CaseResult& r, bool show_output) {
  const bool ok = r.passed || r.ignored;
  Json event{{"type", "test"},
             {"name", Utf8(r.name)},
             {"event", r.ignored ? "ignored"
                       : ok      ? "ok"
                                 : "failed"}};
  if (!r.ignored) event["exec_time"] = Seconds(r.duration);
  std::string text;
  if (!ok) text = r.message + (r.message.empty() || r.message.back() == '\n' ? "" : "\n");
  for (const std::string& attempt : r.failed_attempts) text += "failed attempt: " + attempt + "\n";
  if (!ok || show_output) text += r.output + r.transcript;
  if (!text.empty()) event["stdout"] = Utf8(text);
  if (r.ignored && !r.message.empty()) event["message"] = Utf8(r.message);
  if (r.flaky) event["flaky"] = true;
  if (r.interrupted) event["interrupted"] = true;
  return event.dump();
}

std::string JsonSuiteFinished(const Tally& t, size_t filtered_out, std::chrono::nanoseconds wall) {
  const bool ok = t.failed == 0 && t.interrupted == 0 && t.not_run == 0;
  return Json{{"type", "suite"},
              {"event", ok ? "ok" : "failed"},
              {"passed", t.passed},
              {"failed", t.failed},
              {"ignored", t.ignored},
              {"measured", 0},
              {"filtered_out", filtered_out},
              {"exec_time", Seconds(wall)}}
      .dump();
}

}  // namespace testkit
