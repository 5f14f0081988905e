// Handler of the hci command-table row.
#pragma once

int cmd_hci(int argc, char **argv, char **output);
