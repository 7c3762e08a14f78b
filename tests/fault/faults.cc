/*
 * Searches the six fault groups in a fixed order and returns the first match, so an earlier group
 * hides a later namesake.
 */
#include "faults.h"

namespace avik_fault {

const Fault* FindFault(std::string_view name) {
  for (std::span<const Fault> group : {OneShotFaults(), NearMissFaults(), FixtureFaults(),
                                       RunFaults(), PollFaults(), PollTimingFaults()}) {
    for (const Fault& fault : group) {
      if (fault.name == name) return &fault;
    }
  }
  return nullptr;
}

}  // namespace avik_fault
