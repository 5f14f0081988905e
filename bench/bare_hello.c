// SPDX-License-Identifier: Apache-2.0
/* The floor a command-line start-up is measured against: a C program that
   prints one line, as `tarnwick -c "echo x"` does. */
#include <stdio.h>

int main(void) {
  puts(" x");
  return 0;
}
