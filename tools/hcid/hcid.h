// SPDX-License-Identifier: Apache-2.0
// tarnwick-hcid's pieces: the server side of the unix: driver framing, and
// the H4 line it bridges to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <sys/types.h>
#include <vector>

#include "transport/h4.h"

using Bytes = std::vector<uint8_t>;

// ---- Framing (docs/drivers.md "The unix: framing"), the driver's side ----

inline constexpr uint32_t kFrameOpen = 1;
inline constexpr uint32_t kFrameCall = 2;
inline constexpr uint32_t kMaxFrameBytes = 1024 * 1024;

struct CallSegment {
  bool to_driver;
  uint32_t length;
  Bytes bytes;  // a to-driver segment's bytes; a from-driver one's room is made when it is filled
};

struct Request {
  uint32_t kind = 0;
  uint32_t open_type = 0;  // kFrameOpen
  uint32_t selector = 0;   // kFrameCall from here on
  uint32_t structure_output_capacity = 0;
  Bytes structure;
  std::vector<CallSegment> segments;
};

struct Reply {
  uint32_t code = 0;
  Bytes structure;
  bool with_segments = false;  // return every from-driver segment's bytes
  std::vector<Bytes> segments;
};

// Takes whole frames out of a client's byte stream.
class FrameReader {
 public:
  void feed(const uint8_t *bytes, size_t length) { pending_.insert(pending_.end(), bytes, bytes + length); }
  // 1 with a request, 0 when more bytes are needed, -1 for a broken stream.
  int next(Request *out);

 private:
  Bytes pending_;
};

Bytes encode_open_reply(uint32_t code);
Bytes encode_call_reply(const Reply &reply);

// ---- The H4 line ----

// Opens a terminal path (raw, at speed) or connects to a Unix stream socket
// (what btvirt serves). -1 with a message on standard error.
int line_open(const std::string &path, uint32_t speed);

// The controller's byte stream split into H4 packets (transport/h4.h): the
// events are kept, data packets are not this pipe's, noise is skipped.
class LineEvents {
 public:
  // Bytes from the line; whole events (type byte first) go to events.
  void feed(const uint8_t *bytes, size_t length, std::deque<Bytes> *events);
  // Forgets a packet begun but not finished, so it is not glued to the next one.
  void clear() { h4_split_reset(splitter_); }

 private:
  H4Splitter splitter_{H4Sender::Controller};
};

// ---- What the driver makes while it runs (hcid_register.cpp) ----

// A file the driver made, named in a directory it holds open: removed at the
// end only while it is still that file (the same inode), so a driver never
// removes another's.
struct HcidOwnFile {
  int dir = -1;
  char name[256] = "";
  dev_t device = 0;
  ino_t inode = 0;
};

// Why a socket path cannot be served (control bytes, bytes that are not
// UTF-8, longer than sun_path), or empty.
std::string hcid_socket_path_problem(const std::string &path);

// One driver per socket: the socket's directory (made where missing) with the
// lock beside the socket taken for the life of the process. -1 after saying
// why on standard error ("<path> is served by process N" among the reasons).
int hcid_claim_socket(const std::string &path, std::string *name);

// Listens on name in dir (shown in messages); a socket a dead driver left is
// replaced, anything else there is refused.
int hcid_listen(int dir, const std::string &name, const std::string &shown, HcidOwnFile *own);

// Writes the registry entry at path naming socket (as tarnwick reads it, under its root).
bool hcid_register(const std::string &path, const std::string &socket, HcidOwnFile *own);

// Removes own's file if it is still the one made; safe in a signal handler.
void hcid_remove_own(const HcidOwnFile &own);
