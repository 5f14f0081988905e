# SPDX-License-Identifier: Apache-2.0
# Read by CTest after the discovered tests: tests that must not share the
# machine with the rest, each with its reason. None at present.
