#include "platform/sequence.h"

#include "base/log.h"

// Stand-in until the firmware catalogue carries the built-in scripts.
int run_default_sequence(SequenceKind kind) {
  tlog_error("default sequence %d: not available in this build", static_cast<int>(kind));
  return 5;
}
