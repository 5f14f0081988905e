// Handlers of the power, reset and wake command-table rows.
#pragma once

int cmd_power(int argc, char **argv, char **output);
int cmd_reset(int argc, char **argv, char **output);
int cmd_wake(int argc, char **argv, char **output);
