// Handler of the bcm command-table row.
#pragma once

int cmd_bcm(int argc, char **argv, char **output);
