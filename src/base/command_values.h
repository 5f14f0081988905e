// SPDX-License-Identifier: Apache-2.0
// Values typed in vendor commands: "$NAME" overrides, textual addresses and
// the local name, read the same way by every command that takes them.
#pragma once

#include <cstddef>
#include <cstdint>

// Takes the value of "$NAME" from the environment and announces it with
// announcement ("...: %s = %s\n", name and value) on standard error; other
// text is returned as it is. Null, with a message, when the variable is not set.
const char *expand_env_value(const char *text, const char *announcement);

// The six two-digit hex pairs at offsets 0, 3, ... 15 of text, in text order;
// the characters between them are not looked at and a non-hex digit counts as
// 0. -1 when text is null or shorter than 17 characters.
int parse_text_address(const char *text, uint8_t out[6]);

// Room for the host name a local-name command falls back to.
inline constexpr size_t kHostNameSize = 256;

// The name a local-name command sends: a "$NAME" override, the passed text
// (announced on standard error), or without text the host name, read into
// host (kHostNameSize bytes). Null when an override names an unset variable.
const char *choose_local_name(const char *text, char *host);

// The local-name field of the HCI command: the name first, zeros after.
inline constexpr size_t kLocalNameFieldLength = 248;

// Fills field with the name choose_local_name takes for text, cut to the
// field. -1 when it takes none or an empty one.
int local_name_field(const char *text, uint8_t field[kLocalNameFieldLength]);
