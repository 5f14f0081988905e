// SPDX-License-Identifier: Apache-2.0
#include "shell/startup.h"

int main(int argc, char **argv) { return tarnwick_main(argc, argv); }
