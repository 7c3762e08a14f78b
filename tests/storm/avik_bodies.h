#pragma once
// Message bodies the avik storm sends, drawn from a seed so a step's text names
// its body: random bytes of every value, and lines whose breaks are every kind a
// common reader splits at, followed by what looks like a message's first line.
// No errors.

#include <cstdint>
#include <string>
#include <string_view>

namespace storm {

// `flavour` is bytes, lines or empty; `size` bounds the body.
std::string MakeBody(std::string_view flavour, size_t size, uint64_t seed);

}  // namespace storm
