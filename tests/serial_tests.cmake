# SPDX-License-Identifier: Apache-2.0
# Read by CTest after the discovered tests: tests that must not share the
# machine with the rest. The registry-wait tests stop and continue a waiting
# child around directory moves; beside a full parallel run the waiter was seen
# to end early (about one run in four), alone or in the one-process run never.
set_tests_properties(RegistryNotify.PathMadeAgainWhileTheWaiterIsStoppedIsWatched
  RegistryNotify.PathMadeAgainAfterAMoveOrRemovalIsWatched PROPERTIES RUN_SERIAL TRUE)
