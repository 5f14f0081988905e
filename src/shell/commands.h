// Handlers of the command-table rows that live in other subsystems.
#pragma once

int tarnwick_command_autobaud(int argc, char **argv, char **output);
int cmd_device(int argc, char **argv, char **output);
int cmd_hci(int argc, char **argv, char **output);
int cmd_ulx(int argc, char **argv, char **output);
int cmd_bcm(int argc, char **argv, char **output);
int cmd_spam(int argc, char **argv, char **output);
int cmd_power(int argc, char **argv, char **output);
int cmd_reset(int argc, char **argv, char **output);
int cmd_wake(int argc, char **argv, char **output);
