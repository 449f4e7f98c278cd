// What an operation does on the stand-in without any fault, measured in a
// forked copy of the still untouched process, so that the process itself
// stays fresh for the faulted run.
#pragma once

#include <map>
#include <string>

#include "sweep_operations.h"

namespace sweep {

struct CleanRun {
  bool ok = false;                   // every call returned 0
  std::map<std::string, int> calls;  // per result command, calls of the measured operation
  ref::Field faulted_output;         // the operation's result for faulted_input()
  ref::Field recovery_output;        // and then for recovery_input()
  std::string live_kinds;            // live objects after both calls
  int use_errors = -1;
};

// Measured once per process, operation and memory: optional warm-up, then the
// operation on faulted_input() (whose calls are counted), then on
// recovery_input().
const CleanRun& clean_run(Operation op, Start start, Memory memory);

}  // namespace sweep
