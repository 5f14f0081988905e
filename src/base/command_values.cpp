// SPDX-License-Identifier: Apache-2.0
#include "base/command_values.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/log.h"
#include "base/numbers.h"

namespace {

// An address digit that is not hex counts as 0.
int address_digit(char c) {
  int value = hex_digit_value(c);
  return value < 0 ? 0 : value;
}

constexpr size_t kAddressTextLength = 17;

}  // namespace

const char *expand_env_value(const char *text, const char *announcement) {
  if (!text || text[0] != '$') return text;
  const char *name = text + 1;
  // The result points into the environment, not to a copy, so a later change of the variable may
  // invalidate it.
  const char *value = getenv(name);
  if (!value) {
    fprintf(stderr, "Environment variable %s is not set\n", name);
    return nullptr;
  }
  fprintf(stderr, announcement, name, value);
  return value;
}

int parse_text_address(const char *text, uint8_t out[6]) {
  // The last pair sits at offsets 15 and 16, so 17 characters cover each index read below.
  if (!text || strlen(text) < kAddressTextLength) return -1;
  // For k = 1 the pair is text[3] and text[4]: "2g" gives 2 << 4 | 0, which is 0x20.
  for (int k = 0; k < 6; k++)
    out[k] = static_cast<uint8_t>(address_digit(text[3 * k]) << 4 | address_digit(text[3 * k + 1]));
  return 0;
}

const char *choose_local_name(const char *text, char *host) {
  if (text && text[0] == '$')
    return expand_env_value(text, "Overriding hostname from environment variable: %s = %s\n");
  if (text) {
    fprintf(stderr, "Using passed hostname: %s\n", text);
    return text;
  }
  // The zero fill and the size one short keep host terminated even when the name is cut.
  memset(host, 0, kHostNameSize);
  gethostname(host, kHostNameSize - 1);
  tlog_debug("Using host name: %s", log_printable(host).c_str());
  return host;
}

int local_name_field(const char *text, uint8_t field[kLocalNameFieldLength]) {
  char host[kHostNameSize];
  const char *name = choose_local_name(text, host);
  if (!name || name[0] == '\0') return -1;
  memset(field, 0, kLocalNameFieldLength);
  // A name of 248 bytes or more fills the field and leaves no terminating zero.
  memcpy(field, name, strnlen(name, kLocalNameFieldLength));
  return 0;
}
