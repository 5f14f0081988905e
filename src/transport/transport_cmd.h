// Handlers of the transport's command-table rows.
#pragma once

int cmd_device(int argc, char **argv, char **output);
int cmd_spam(int argc, char **argv, char **output);
