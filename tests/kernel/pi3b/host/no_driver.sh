# SPDX-License-Identifier: Apache-2.0
# The tree as Debian ships it.
SIM_OPTIONS=(--model broadcom --manufacturer 15 --lmp-subversion 0x2209 --address 43:43:A1:12:1F:AC)
