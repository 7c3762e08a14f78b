// libFuzzer's entry: one binary holds every target, and FUZZ_TARGET picks the one
// this run drives, so the clang build links once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_targets.h"

namespace {
const fuzz::Target* target = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* name = std::getenv("FUZZ_TARGET");
  target = name ? fuzz::FindTarget(name) : nullptr;
  if (target == nullptr) {
    std::fprintf(stderr, "FUZZ_TARGET must name one of:");
    for (const fuzz::Target& t : fuzz::kTargets) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    target->run(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const fuzz::FuzzFailure& failure) {
    // The line ./dev fuzz quotes; the abort makes libFuzzer keep the input.
    std::fprintf(stderr, "\nINVARIANT BROKEN (%s): %s\n", target->name, failure.what());
    std::abort();
  }
  return 0;
}
