#pragma once
// The names of the suite's 24 cases, in the order of its case table.

#include <array>
#include <string_view>

namespace suite_probe {

extern const std::array<std::string_view, 24> kSuiteCases;

}  // namespace suite_probe
