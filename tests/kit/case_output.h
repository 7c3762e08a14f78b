#pragma once
// The per-case output stream behind CaseOutput(): what a case writes goes to a
// sink chosen by the runner (a capture buffer, or the report under --nocapture).

#include <functional>
#include <ostream>
#include <streambuf>
#include <string_view>

namespace testkit {

// What the running case writes here is kept and shown with its failure, or printed
// at once under --nocapture. Outside a case it is std::cerr.
std::ostream& CaseOutput();

// An unbuffered stream buffer that hands every write to `sink` at once, so a case
// that hangs has already delivered what it wrote.
class SinkStreamBuf : public std::streambuf {
 public:
  explicit SinkStreamBuf(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::function<void(std::string_view)> sink_;
};

// Makes `stream` what CaseOutput() returns on the calling thread while it lives.
class CaseOutputScope {
 public:
  explicit CaseOutputScope(std::ostream& stream);
  ~CaseOutputScope();
  CaseOutputScope(const CaseOutputScope&) = delete;
  CaseOutputScope& operator=(const CaseOutputScope&) = delete;

 private:
  std::ostream* previous_;
};

}  // namespace testkit
