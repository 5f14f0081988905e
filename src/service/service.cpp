#include "service/service.h"

#include <cstdio>

#include "base/log.h"

// Stand-in until service mode is built.
int service_run() {
  fputs("tarnwick: service mode is not available in this build.\n", stderr);
  tlog_error("service listener not created");
  return 4;
}
