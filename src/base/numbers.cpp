#include "base/numbers.h"

#include <cstdlib>

unsigned long parse_auto_ulong(const char *word) { return strtoul(word, nullptr, 0); }

long parse_auto_long(const char *word) { return strtol(word, nullptr, 0); }
