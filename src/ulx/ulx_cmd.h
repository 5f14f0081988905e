// Handler of the ulx command-table row.
#pragma once

int cmd_ulx(int argc, char **argv, char **output);
