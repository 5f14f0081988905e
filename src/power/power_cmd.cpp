#include "shell/commands.h"
#include "shell/interp.h"

// Not built yet: the row answers that the command is unavailable.
int cmd_power(int argc, char **argv, char **output) { return cmd_unavailable(argc, argv, output); }
int cmd_reset(int argc, char **argv, char **output) { return cmd_unavailable(argc, argv, output); }
int cmd_wake(int argc, char **argv, char **output) { return cmd_unavailable(argc, argv, output); }
