/*
 * Runs a case table through the runner's own entry point, with the streams and environment held in
 * memory. RunTableWith builds a RunnerIo from a TableIo, calls RunCasesWith and returns the status
 * with the text of both streams. The small helpers then take that text, or a report file, apart
 * for the test's checks.
 */
#pragma once
// For tests: a case table run through RunCasesWith against string streams and an
// environment of the test's own.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runner_io.h"

namespace testkit {

struct TableRun {
  int status;
  std::string out;
  std::string err;
};

// When out is given, TableRun's out stays empty.
struct TableIo {
  std::map<std::string, std::string> env = {};
  std::filesystem::path rerun_record = {};
  OutputWriter::Sink out = {};  // instead of the string stream
  size_t output_limit = OutputWriter::kDefaultLimit;
  StopRequest* stop = nullptr;
};

inline TableRun RunTableWith(std::vector<std::string> args, std::span<const CaseRecord> cases,
                             TableIo given = {}) {
  // Dispatch takes the first argument as the program path and skips it; its last part names the
  // JUnit suite.
  args.insert(args.begin(), "/build/native_avik");
  std::ostringstream out, err;
  RunnerIo io{given.out ? given.out : OutputWriter::StreamSink(out), OutputWriter::StreamSink(err),
              false,
              [&given](const char* name) -> const char* {
                auto it = given.env.find(name);
                return it == given.env.end() ? nullptr : it->second.c_str();
              }};
  io.stop = given.stop;
  io.rerun_record = given.rerun_record;
  io.output_limit = given.output_limit;
  const int status = RunCasesWith(args, cases, io);
  return {status, out.str(), err.str()};
}

// A file that cannot be opened reads as empty text.
inline std::string SlurpFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A final newline adds no empty line; blank lines within the text are kept.
inline std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace testkit
