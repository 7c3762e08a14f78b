#include "runner_verdict.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "fd.h"
#include "text.h"

namespace storm {
namespace {

namespace fs = std::filesystem;

// ---- the stand-in's record of command lines ----

std::string QuotedLine(const std::string& nul_separated) {
  std::string line;
  size_t start = 0;
  for (size_t end; (end = nul_separated.find('\0', start)) != std::string::npos; start = end + 1) {
    line += (line.empty() ? "" : " ") + testkit::Quote(nul_separated.substr(start, end - start));
  }
  return line;
}

// ---- JUnit ----

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XmlFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

bool Named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string Owned(xmlChar* text) {
  std::unique_ptr<xmlChar, XmlFree> owner(text);
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

std::string Attribute(const xmlNode* node, const char* name) {
  return Owned(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
}

std::string ChildText(const xmlNode* node, const char* name) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (Named(c, name)) return Owned(xmlNodeGetContent(c));
  }
  return "";
}

// What an earlier attempt was, from its message: JUnit types only the last.
std::string KindOfMessage(const std::string& message) {
  if (message.rfind("timed out after", 0) == 0) return "timeout";
  if (message.find("leaked ") != std::string::npos) return "leak";
  return "failure";
}

// The transcript part of a system-out: it starts at its first run.
std::string TranscriptOf(const std::string& system_out) {
  if (system_out.rfind("run 1: ", 0) == 0) return system_out;
  size_t at = system_out.find("\nrun 1: ");
  return at == std::string::npos ? "" : system_out.substr(at + 1);
}

CaseReport ReadCase(const xmlNode* testcase) {
  CaseReport c;
  c.name = Attribute(testcase, "name");
  c.run_fault = c.name == "run-failed";
  AttemptReport last{"passed", "", std::nullopt, std::atof(Attribute(testcase, "time").c_str())};
  std::string system_out;
  for (const xmlNode* child = testcase->children; child != nullptr; child = child->next) {
    if (Named(child, "skipped")) c.skipped = true;
    if (Named(child, "failure") || Named(child, "error")) {
      last.kind = Attribute(child, "type");
      last.message = Owned(xmlNodeGetContent(child));
    }
    if (Named(child, "flakyFailure") || Named(child, "rerunFailure")) {
      c.earlier_element = reinterpret_cast<const char*>(child->name);
      std::string message = ChildText(child, "stackTrace");
      const double seconds = std::atof(Attribute(child, "time").c_str());
      c.attempts.push_back({KindOfMessage(message), message, TranscriptOf(ChildText(child, "system-out")), seconds});
      last.seconds -= seconds;  // a case's time is that of all its attempts
    }
    if (Named(child, "system-out")) system_out = Owned(xmlNodeGetContent(child));
  }
  if (last.kind != "passed") last.transcript = TranscriptOf(system_out);
  c.attempts.push_back(last);
  return c;
}

void Collect(const xmlNode* node, std::vector<CaseReport>& cases) {
  for (; node != nullptr; node = node->next) {
    if (Named(node, "testcase")) {
      cases.push_back(ReadCase(node));
    } else {
      Collect(node->children, cases);
    }
  }
}

// ---- transcripts ----

struct Run {
  std::string command_line;
  bool background = false;  // stdin inherited: a child the case drives itself
  std::string status;       // "exit status: 0", "signal: 9 (SIGKILL)", "killed", "running"
  std::string out, err;     // quoted
};

std::vector<Run> ParseRuns(const std::string& transcript) {
  std::vector<Run> runs;
  std::istringstream in(transcript);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("run ", 0) == 0 && line.find(": ") != std::string::npos) {
      runs.push_back({line.substr(line.find(": ") + 2), false, "", "", ""});
    } else if (runs.empty() || line.rfind("  ", 0) != 0) {
      continue;
    } else if (line == "  stdin: inherited") {
      runs.back().background = true;
    } else if (line.rfind("  stdout: ", 0) == 0) {
      runs.back().out = line.substr(10);
    } else if (line.rfind("  stderr: ", 0) == 0) {
      runs.back().err = line.substr(10);
    } else if (line.rfind("  killed by the runner", 0) == 0) {
      runs.back().status = "killed";
    } else if (line.rfind("  still running", 0) == 0) {
      runs.back().status = "running";
    } else if (line.rfind("  stdin: ", 0) != 0) {
      runs.back().status = line.substr(2, line.find(" after ") - 2);
    }
  }
  return runs;
}

// What the runs of one attempt make necessary: the outcomes it may have.
struct Necessity {
  std::set<std::string> allowed;
  std::string why;  // the run that decided it
  std::optional<std::string> unnamed;  // a run no stand-in call matches
};

Necessity Necessary(const std::vector<Run>& runs, const Behaviours& behaviours, const VerdictRules& rules) {
  bool leak = false, hang = false, soft = false, maybe_leak = false, escaped = false;
  std::string why = "every run behaved as the real tool";
  auto note = [&](const Run& r, const std::string& b) { why = r.command_line + " met " + b; };
  for (const Run& r : runs) {
    auto it = behaviours.find(r.command_line);
    if (it == behaviours.end()) {
      // A run killed before the stand-in got to keep its command line may have
      // met anything; one that ended by itself went through the stand-in.
      if (r.status.rfind("exit status", 0) != 0) {
        Necessity n{{"passed", "failure", "leak", "timeout", "interrupted"}, r.command_line + " was killed early", {}};
        return n;
      }
      Necessity n;
      n.unnamed = r.command_line;
      return n;
    }
    const std::string& b = it->second;
    if (b == "real" || b.rfind("delay:", 0) == 0) continue;
    if (b == "flaky") {
      // Its failing turn exits 3 and says nothing; its passing turn is the real tool.
      auto silent = [](const std::string& stream) { return stream == "\"\"" || stream.rfind("(not kept", 0) == 0; };
      if (r.status == "exit status: 3" && silent(r.out) && silent(r.err)) soft = true, note(r, "flaky, failing");
      continue;
    }
    if (b == "daemon" || b == "join-group" || b == "leave-cgroup" || (b == "grandchild" && !r.background)) {
      if (!leak) note(r, b);
      leak = true;
      // A process out of the case's cgroup (or, with none, out of its group and
      // lineage) may be found only at the run's end: then the run fails for it.
      escaped = escaped || b == "leave-cgroup" || (rules.no_cgroup && b != "grandchild");
    } else if ((b == "hang" || b == "join-group-hang") && rules.timeout && !r.background) {
      hang = true, note(r, b);
    } else if (b == "hang" || b == "join-group-hang" || b == "grandchild") {
      // A child the case drives itself: it may end it, or leave it.
      maybe_leak = soft = true;
      if (!leak && !hang) note(r, b);
    } else {
      soft = true;
      if (!leak && !hang) note(r, b);
    }
  }
  Necessity n;
  if (hang) {
    n.allowed = {"timeout"};
  } else if (leak) {
    n.allowed = {"leak"};
  } else {
    n.allowed = {"passed"};
    if (soft) n.allowed.insert("failure");
    if (maybe_leak) n.allowed.insert("leak");
  }
  if (rules.any_may_time_out) n.allowed.insert("timeout");
  if (rules.stopped) n.allowed.insert("interrupted");
  if (rules.paused) n.allowed.insert("failure");
  // A stop sweeps every case's processes; one that ends meanwhile may find its
  // leaked process already gone (seed 9001 shows such a pass; see README).
  if (rules.stopped && leak) n.allowed.insert("passed");
  // Then its checks decide, as if the process had not leaked.
  if (escaped && rules.unattributed && !hang) {
    n.allowed.insert("passed");
    if (soft) n.allowed.insert("failure");
  }
  n.why = why;
  return n;
}

std::string Join(const std::set<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " or ") + w;
  return text;
}

}  // namespace

Behaviours ReadBehaviours(const fs::path& calls, const std::vector<std::string>& table) {
  Behaviours behaviours;
  std::error_code error;
  for (const fs::directory_entry& e : fs::directory_iterator(calls, error)) {
    const std::string hash = e.path().filename().string();
    if (table.empty() || hash.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string& b = table[std::stoull(hash) % table.size()];
    behaviours[QuotedLine(testkit::ReadFileOrEmpty(e.path().string()))] = b;
  }
  return behaviours;
}

std::vector<CaseReport> ReadCaseReports(const fs::path& junit) {
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadFile(junit.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE));
  if (!doc) throw std::runtime_error("not a well-formed XML report: " + junit.string());
  std::vector<CaseReport> cases;
  Collect(xmlDocGetRootElement(doc.get()), cases);
  return cases;
}

void AddPassTranscripts(std::vector<CaseReport>& cases, const std::string& console, bool json) {
  std::map<std::string, std::string> transcripts;
  std::istringstream in(console);
  std::string line;
  if (json) {
    while (std::getline(in, line)) {
      nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
      if (!e.is_object() || e.value("event", "") != "ok" || !e.contains("stdout")) continue;
      const std::string text = e.value("stdout", "");
      size_t at = text.rfind("\nrun 1: ");
      transcripts[e.value("name", "")] = text.rfind("run 1: ", 0) == 0 && at == std::string::npos
                                             ? text
                                             : at == std::string::npos ? "" : text.substr(at + 1);
    }
  } else {
    // "---- <case> transcript ----" or "---- <case> attempt <k> transcript ----";
    // the last one of a case is its passing attempt's.
    std::string name, text;
    auto close = [&] {
      if (!name.empty()) transcripts[name] = text;
      name.clear(), text.clear();
    };
    while (std::getline(in, line)) {
      if (line.rfind("---- ", 0) == 0) {
        close();
        const std::string title = line.substr(5, line.size() - std::min<size_t>(line.size(), 10));
        const std::string tail = " transcript";
        if (title.size() > tail.size() && title.ends_with(tail)) {
          name = title.substr(0, title.size() - tail.size());
          if (size_t a = name.find(" attempt "); a != std::string::npos) name.resize(a);
        }
      } else if (!name.empty() && (line.rfind("run ", 0) == 0 || line.rfind("  ", 0) == 0)) {
        text += line + "\n";
      } else {
        close();
      }
    }
    close();
  }
  for (CaseReport& c : cases) {
    AttemptReport& last = c.attempts.back();
    if (last.kind != "passed" || last.transcript) continue;
    if (auto it = transcripts.find(c.name); it != transcripts.end()) last.transcript = it->second;
  }
}

std::optional<std::string> RunFaultKind(const std::vector<CaseReport>& cases) {
  for (const CaseReport& c : cases) {
    if (c.run_fault) return c.attempts.back().kind;
  }
  return std::nullopt;
}

std::optional<Failure> CheckVerdicts(const std::vector<CaseReport>& cases, const Behaviours& behaviours,
                                     const VerdictRules& rules) {
  for (const CaseReport& c : cases) {
    if (c.skipped || c.run_fault) continue;
    const AttemptReport& last = c.attempts.back();
    const size_t n = c.attempts.size();
    // How the attempts add up: a pass after failures is flaky, which under
    // --flaky-fails is a failure of its own type; a failure is retried while
    // retries are left, unless a stop ended it.
    const bool flaky = c.earlier_element == "flakyFailure";
    if (flaky && (rules.flaky_fails ? last.kind != "flaky" : last.kind != "passed")) {
      return Failure{"verdict", c.name + ": passed on attempt " + std::to_string(n) + " but is " + last.kind +
                                    (rules.flaky_fails ? ", not flaky, under --flaky-fails" : ", not FLAKY")};
    }
    if (!flaky && (last.kind == "flaky" || (n > 1 && last.kind == "passed"))) {
      return Failure{"verdict", c.name + ": " + last.kind + " after " + std::to_string(n - 1) +
                                    " failed attempts written as " + c.earlier_element};
    }
    if (last.kind != "passed" && last.kind != "flaky" && last.kind != "interrupted" && n < rules.retries + 1 &&
        !rules.stopped) {
      return Failure{"verdict", c.name + ": " + last.kind + " on attempt " + std::to_string(n) + " of " +
                                    std::to_string(rules.retries + 1) + ", and not retried"};
    }
    for (size_t i = 0; i < n; ++i) {
      const AttemptReport& a = c.attempts[i];
      // A time-out ends an attempt: its processes are killed and its reads released
      // within a second, wherever the processes went. The rest is a loaded machine's.
      constexpr double kSlack = 5;
      if (rules.timeout_seconds != 0 && a.seconds > rules.timeout_seconds + kSlack) {
        return Failure{"verdict", c.name + " attempt " + std::to_string(i + 1) + " took " + std::to_string(a.seconds) +
                                      " s under --timeout " + std::to_string(rules.timeout_seconds)};
      }
      if (!a.transcript) continue;
      const Necessity need = Necessary(ParseRuns(*a.transcript), behaviours, rules);
      // A transcript must name the runs the tool was given: the oracle reads them.
      if (need.unnamed) {
        return Failure{"verdict", c.name + " attempt " + std::to_string(i + 1) + ": its transcript names a run " +
                                      "the stand-in was never given: " + *need.unnamed};
      }
      // An earlier attempt's kind comes from its message: JUnit types only the last.
      const std::string kind = a.kind == "flaky" ? "passed" : a.kind;
      if (need.allowed.count(kind) == 0) {
        return Failure{"verdict", c.name + " attempt " + std::to_string(i + 1) + ": " + kind + ", while " + need.why +
                                      ", so it must be " + Join(need.allowed) +
                                      (a.message.empty() ? "" : "; its message: " + a.message.substr(0, 400))};
      }
    }
  }
  return std::nullopt;
}

}  // namespace storm
