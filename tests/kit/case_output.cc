/*
 * Keeps a current stream for each thread, which CaseOutput returns, and passes what is written to
 * a SinkStreamBuf straight on to its sink.
 */
#include "case_output.h"

#include <iostream>

namespace testkit {
namespace {
thread_local std::ostream* current_output = nullptr;
}  // namespace

SinkStreamBuf::int_type SinkStreamBuf::overflow(int_type ch) {
  // An eof carries no character, so nothing is sent and success is reported.
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  char c = traits_type::to_char_type(ch);
  sink_(std::string_view(&c, 1));
  return ch;
}

std::streamsize SinkStreamBuf::xsputn(const char* s, std::streamsize n) {
  sink_(std::string_view(s, static_cast<size_t>(n)));
  return n;
}

CaseOutputScope::CaseOutputScope(std::ostream& stream) : previous_(current_output) {
  current_output = &stream;
}

CaseOutputScope::~CaseOutputScope() {
  // Putting the earlier stream back lets scopes nest.
  current_output = previous_;
}

std::ostream& CaseOutput() {
  return current_output != nullptr ? *current_output : std::cerr;
}

}  // namespace testkit
