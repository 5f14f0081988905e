// SPDX-License-Identifier: Apache-2.0
// Arbitrary request dictionaries, built from the input as a bus message: the
// decoder reads every one of them and finds exactly what a reader of the
// request rules would: the first "kMsgId" if it is text, and in the first
// "kMsgArgs" (if a dictionary) the first "script" and "command", text or not.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "service/service_decode.h"

namespace {

struct Input {
  const uint8_t *data;
  size_t size;
  size_t at = 0;
  uint8_t next() { return at < size ? data[at++] : 0; }
  std::string text() {
    std::string t(next() % 24, 'x');
    for (char &c : t) {
      c = static_cast<char>(next() & 0x7F);
      if (c == 0) c = 'x';
    }
    return t;
  }
};

const char *const kKeys[] = {"kMsgId", "kMsgArgs", "script", "command"};
constexpr int kMaxDepth = 3;

// What the decoder must find, built alongside the message.
struct Model {
  bool id_seen = false, args_seen = false;
  ServiceRequest request;
};

enum class Kind { Text, Int, Bool, Strings, Dictionary, Variant, Unsigned, Count };

int append_value(sd_bus_message *m, Input &in, int depth, Kind kind, std::string *text, Model *inner);

// A dictionary of a few entries; with model, its keys count as request keys
// (top == true: kMsgId and kMsgArgs; else script and command).
int append_dictionary(sd_bus_message *m, Input &in, int depth, Model *model, bool top) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  int entries = in.next() % 6;
  for (int e = 0; r >= 0 && e < entries; e++) {
    uint8_t pick = in.next();
    std::string key = pick % 6 < 4 ? kKeys[pick % 6] : in.text();
    Kind kind = static_cast<Kind>(in.next() % static_cast<int>(Kind::Count));
    if (kind == Kind::Dictionary && depth >= kMaxDepth) kind = Kind::Text;
    std::string text;
    bool args_first = model && top && key == "kMsgArgs" && !model->args_seen;
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", key.c_str());
    if (r >= 0) r = append_value(m, in, depth, kind, &text, args_first ? model : nullptr);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (!model) continue;
    if (top && key == "kMsgId" && !model->id_seen) {
      model->id_seen = true;
      if (kind == Kind::Text) {
        model->request.has_id = true;
        model->request.id = text;
      }
    } else if (top && key == "kMsgArgs") {
      model->args_seen = true;
    } else if (!top && (key == "script" || key == "command")) {
      ServiceParam &param = key == "script" ? model->request.script : model->request.command;
      if (param.state == ParamState::Missing) {
        param.state = kind == Kind::Text ? ParamState::Text : ParamState::NotText;
        if (kind == Kind::Text) param.text = text;
      }
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

const char *signature(Kind kind) {
  switch (kind) {
    case Kind::Text: return "s";
    case Kind::Int: return "i";
    case Kind::Bool: return "b";
    case Kind::Strings: return "as";
    case Kind::Dictionary: return "a{sv}";
    case Kind::Variant: return "v";
    default: return "u";
  }
}

// One variant of the given kind; a dictionary handed inner is the request's arguments.
int append_value(sd_bus_message *m, Input &in, int depth, Kind kind, std::string *text, Model *inner) {
  int r = sd_bus_message_open_container(m, 'v', signature(kind));
  if (r < 0) return r;
  switch (kind) {
    case Kind::Text:
      *text = in.text();
      r = sd_bus_message_append(m, "s", text->c_str());
      break;
    case Kind::Int:
      r = sd_bus_message_append(m, "i", static_cast<int32_t>(in.next()) - 128);
      break;
    case Kind::Bool:
      r = sd_bus_message_append(m, "b", in.next() & 1);
      break;
    case Kind::Strings: {
      r = sd_bus_message_open_container(m, 'a', "s");
      for (int i = in.next() % 4; r >= 0 && i > 0; i--) r = sd_bus_message_append(m, "s", in.text().c_str());
      if (r >= 0) r = sd_bus_message_close_container(m);
      break;
    }
    case Kind::Dictionary:
      r = append_dictionary(m, in, depth + 1, inner, false);
      break;
    case Kind::Variant:
      r = sd_bus_message_append(m, "v", "s", in.text().c_str());
      break;
    default:
      r = sd_bus_message_append(m, "u", static_cast<uint32_t>(in.next()));
      break;
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

sd_bus *message_bus() {
  static sd_bus *bus = [] {
    int pair[2];
    sd_bus *b = nullptr;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || sd_bus_new(&b) < 0 ||
        sd_bus_set_fd(b, pair[0], pair[0]) < 0 || sd_bus_start(b) < 0)
      abort();
    return b;
  }();
  return bus;
}

bool same(const ServiceParam &a, const ServiceParam &b) { return a.state == b.state && a.text == b.text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  Model model;
  sd_bus_message *m = nullptr;
  if (sd_bus_message_new_method_call(message_bus(), &m, "org.example.Fuzz", "/", "org.example.Fuzz", "Request") < 0)
    abort();
  if (append_dictionary(m, in, 0, &model, true) < 0 || sd_bus_message_seal(m, 1, 0) < 0 ||
      sd_bus_message_rewind(m, 1) < 0)
    abort();

  ServiceRequest decoded;
  if (service_read_request(m, &decoded) < 0) abort();
  const ServiceRequest &want = model.request;
  if (decoded.has_id != want.has_id || decoded.id != want.id || !same(decoded.script, want.script) ||
      !same(decoded.command, want.command))
    abort();
  sd_bus_message_unref(m);
  return 0;
}
