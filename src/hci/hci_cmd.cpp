#include "shell/commands.h"
#include "shell/interp.h"

// Not built yet: the row answers that the command is unavailable.
int cmd_hci(int argc, char **argv, char **output) { return cmd_unavailable(argc, argv, output); }
