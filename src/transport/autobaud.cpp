#include "base/command_runner.h"
#include "transport/transport_cmd.h"

// Not built yet: the row answers that the command is unavailable.
int tarnwick_command_autobaud(int argc, char **argv, char **output) { return cmd_unavailable(argc, argv, output); }
