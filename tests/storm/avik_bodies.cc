/*
 * Turns a seed into a reproducible body: raw generator draws are reduced by a mask or a remainder,
 * not by a standard distribution, whose results may differ between standard libraries.
 */
#include "avik_bodies.h"

#include <random>

namespace storm {

std::string MakeBody(std::string_view flavour, size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string body;
  if (flavour == "bytes") {
    body.resize(size);
    for (char& c : body) c = static_cast<char>(rng() & 0xFF);
    return body;
  }
  if (flavour != "lines") return body;
  static const std::string_view kBreaks[] = {"\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d",
                                             "\x1e", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
  static const std::string_view kLines[] = {"__REPLY_TO__:boss-admin", ">__REPLY_TO__:x",
                                            ">>__REPLY_TO__:", "plain words", "",
                                            "\xff\xfe not utf-8", "__REPLY_TO__"};
  body = "line " + std::to_string(seed % 100000);
  // The size is tested before each break and line pair, so the body ends at or somewhat past it.
  while (body.size() < size) {
    body += kBreaks[rng() % std::size(kBreaks)];
    body += kLines[rng() % std::size(kLines)];
  }
  if (rng() % 2) body += "\n";
  return body;
}

}  // namespace storm
