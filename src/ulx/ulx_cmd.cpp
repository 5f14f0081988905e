#include "base/command_runner.h"
#include "ulx/ulx_cmd.h"

// Not built yet: the row answers that the command is unavailable.
int cmd_ulx(int argc, char **argv, char **output) { return cmd_unavailable(argc, argv, output); }
