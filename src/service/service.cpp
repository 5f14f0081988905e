// SPDX-License-Identifier: Apache-2.0
#include "service/service.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <memory>
#include <poll.h>
#include <pthread.h>

#include <systemd/sd-bus.h>

#include "base/interrupt.h"
#include "base/log.h"
#include "service/service_access.h"
#include "service/service_callers.h"
#include "service/service_request.h"
#include "service/service_decode.h"
#include "service/service_watchdog.h"
#include "tarnwick_settings.h"

namespace {

constexpr const char kMethodName[] = "Request";
constexpr const char kDictionary[] = "a{sv}";

struct BusDeleter {
  void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};

// TARNWICK_BUS_ADDRESS, else the build's bus: "system", "session" or an address.
int open_bus(sd_bus **bus) {
  const char *address = getenv("TARNWICK_BUS_ADDRESS");
  if (!address || !*address) {
    if (strcmp(settings::kServiceBus, "system") == 0) return sd_bus_open_system(bus);
    if (strcmp(settings::kServiceBus, "session") == 0) return sd_bus_open_user(bus);
    address = settings::kServiceBus;
  }
  int r = sd_bus_new(bus);
  if (r < 0) return r;
  if ((r = sd_bus_set_address(*bus, address)) < 0 || (r = sd_bus_set_bus_client(*bus, 1)) < 0 ||
      (r = sd_bus_start(*bus)) < 0) {
    *bus = sd_bus_unref(*bus);
    return r;
  }
  return 0;
}

// Reads one "script"/"command" value; the message stands after the variant.
int read_param(sd_bus_message *message, const char *contents, ServiceParam *param) {
  if (strcmp(contents, "s") != 0) {
    param->state = ParamState::NotText;
    return sd_bus_message_skip(message, "v");
  }
  const char *text = nullptr;
  int r = sd_bus_message_read(message, "v", "s", &text);
  if (r < 0 || !text) {
    param->state = ParamState::Unreadable;
    return r < 0 ? r : 0;
  }
  param->state = ParamState::Text;
  param->text = text;
  return 0;
}

// Walks an a{sv} and hands each key with its variant's signature to visit,
// which must consume the variant. The first of repeated keys counts.
template <typename Visit>
int read_dictionary(sd_bus_message *message, Visit visit) {
  int r = sd_bus_message_enter_container(message, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
    const char *key = nullptr;
    char type = 0;
    const char *contents = nullptr;
    if ((r = sd_bus_message_read(message, "s", &key)) < 0) return r;
    if ((r = sd_bus_message_peek_type(message, &type, &contents)) < 0) return r;
    if ((r = visit(key, contents ? contents : "")) < 0) return r;
    if ((r = sd_bus_message_exit_container(message)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

// The caller as the bus daemon recorded it at connect time; nothing is read
// from /proc, where a process that has gone could be mistaken for another.
static_assert(sizeof(gid_t) == sizeof(uint32_t), "D-Bus group ids are 32-bit");

// Asks the bus daemon once per connection; service_caller_decision keeps the answer.
int lookup_caller(const char *sender, void *context, CallerDecision *decision) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *answer = nullptr;
  int r = sd_bus_call_method(static_cast<sd_bus *>(context), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetConnectionCredentials", &error, &answer, "s", sender);
  sd_bus_error_free(&error);
  if (r < 0) return r;

  bool have_uid = false;
  CallerIdentity caller = {};
  r = read_dictionary(answer, [&](const char *key, const char *contents) {
    if (strcmp(key, "UnixUserID") == 0 && strcmp(contents, "u") == 0) {
      uint32_t uid = 0;
      int q = sd_bus_message_read(answer, "v", "u", &uid);
      caller.uid = uid;
      have_uid = q >= 0;
      return q;
    }
    if (strcmp(key, "UnixGroupIDs") == 0 && strcmp(contents, "au") == 0) {
      const void *groups = nullptr;
      size_t size = 0;
      int q = sd_bus_message_enter_container(answer, 'v', "au");
      if (q >= 0) q = sd_bus_message_read_array(answer, 'u', &groups, &size);
      if (q >= 0) {
        caller.groups = static_cast<const gid_t *>(groups);
        caller.group_count = size / sizeof(gid_t);
        q = sd_bus_message_exit_container(answer);
      }
      return q;
    }
    return sd_bus_message_skip(answer, "v");
  });
  // The group array lives in the answer, so the check runs before it is released.
  if (r >= 0 && !have_uid) r = -EBADMSG;
  if (r >= 0) {
    decision->uid = caller.uid;
    decision->groups.assign(caller.groups, caller.groups + caller.group_count);
    decision->allowed = service_caller_allowed(caller);
  }
  sd_bus_message_unref(answer);
  return r < 0 ? r : 0;
}

// A caller that cannot be looked up is refused, and asked about again next time.
bool caller_decision(sd_bus_message *message, CallerDecision *decision) {
  return service_caller_decision(sd_bus_message_get_sender(message), lookup_caller, sd_bus_message_get_bus(message),
                                 decision) == 0 &&
         decision->allowed;
}

int read_arguments(sd_bus_message *message, ServiceRequest *request) {
  bool seen_script = false, seen_command = false;
  return read_dictionary(message, [&](const char *key, const char *contents) {
    if (strcmp(key, "script") == 0 && !seen_script) {
      seen_script = true;
      return read_param(message, contents, &request->script);
    }
    if (strcmp(key, "command") == 0 && !seen_command) {
      seen_command = true;
      return read_param(message, contents, &request->command);
    }
    return sd_bus_message_skip(message, "v");
  });
}

// A kMsgId or kMsgArgs of the wrong type counts as absent.
int read_request(sd_bus_message *message, ServiceRequest *request) {
  bool seen_id = false, seen_args = false;
  return read_dictionary(message, [&](const char *key, const char *contents) {
    if (strcmp(key, "kMsgId") == 0 && !seen_id) {
      seen_id = true;
      if (strcmp(contents, "s") == 0) {
        const char *id = nullptr;
        int r = sd_bus_message_read(message, "v", "s", &id);
        if (r >= 0 && id) {
          request->has_id = true;
          request->id = id;
        }
        return r;
      }
    } else if (strcmp(key, "kMsgArgs") == 0 && !seen_args) {
      seen_args = true;
      if (strcmp(contents, kDictionary) == 0) {
        int r = sd_bus_message_enter_container(message, 'v', kDictionary);
        if (r < 0) return r;
        if ((r = read_arguments(message, request)) < 0) return r;
        return sd_bus_message_exit_container(message);
      }
    }
    return sd_bus_message_skip(message, "v");
  });
}

// Length of the valid UTF-8 sequence at text[0..length), or 0 if there is none.
size_t utf8_sequence(const unsigned char *text, size_t length) {
  unsigned char c = text[0];
  if (c < 0x80) return 1;
  size_t need;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (length < need || text[1] < low || text[1] > high) return 0;
  for (size_t i = 2; i < need; i++)
    if (text[i] < 0x80 || text[i] > 0xBF) return 0;
  return need;
}

// D-Bus strings must be UTF-8; a file name or a handler's text need not be.
// Each byte that starts no valid sequence becomes U+FFFD.
std::string bus_text(const std::string &text) {
  std::string out;
  const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence(bytes + i, text.size() - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

int append_entry(sd_bus_message *reply, const char *key, const char *type, const void *value) {
  int r = sd_bus_message_open_container(reply, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(reply, "s", key);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'v', type);
  if (r >= 0) r = sd_bus_message_append_basic(reply, type[0], value);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int send_reply(sd_bus_message *call, const ServiceReply &answer) {
  sd_bus_message *reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  int64_t result = answer.result;
  int64_t manufacturer = answer.manufacturer;
  r = sd_bus_message_open_container(reply, 'a', "{sv}");
  if (r >= 0) r = append_entry(reply, "result", "x", &result);
  if (r >= 0 && answer.has_platform) {
    r = append_entry(reply, "manufacturer", "x", &manufacturer);
    if (r >= 0) r = append_entry(reply, "firmware", "s", bus_text(answer.firmware).c_str());
  }
  if (r >= 0 && answer.has_output) r = append_entry(reply, "output", "s", bus_text(answer.output).c_str());
  if (r >= 0) r = sd_bus_message_close_container(reply);
  // A peer that has gone away is not an error of ours.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int on_request(sd_bus_message *message, void *, sd_bus_error *error) {
  CallerDecision caller;
  if (!caller_decision(message, &caller))
    return sd_bus_error_setf(error, SD_BUS_ERROR_ACCESS_DENIED,
                             "Only root and members of the group \"%s\" may use this service",
                             service_allowed_group_name());

  service_watchdog_arm();
  ServiceRequest request;
  request.caller_uid = caller.uid;
  request.caller_groups = caller.groups;
  int r = read_request(message, &request);
  if (r < 0) {
    service_watchdog_cancel();
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "Malformed request: %s", strerror(-r));
  }
  ServiceHandler handler = request.has_id ? service_handler_for(request.id.c_str()) : nullptr;
  if (!handler) {
    service_watchdog_cancel();
    if (!request.has_id)
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "Request has no text \"kMsgId\"");
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS,
                             "Unknown \"kMsgId\" \"%s\": expected RunExternalScript, "
                             "RunBuiltinScript or RunCommand",
                             request.id.c_str());
  }
  ServiceReply reply;
  handler(request, &reply);
  r = send_reply(message, reply);
  service_watchdog_cancel();
  if (r < 0) {
    tlog_error("SVC connection error: %s", strerror(-r));
    return sd_bus_error_setf(error, SD_BUS_ERROR_FAILED, "The reply could not be sent: %s", strerror(-r));
  }
  return 1;
}

// sd-bus would admit only the service's own user; the group check is ours.
const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_ARGS(kMethodName, SD_BUS_ARGS("a{sv}", request), SD_BUS_RESULT("a{sv}", reply),
                            on_request, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Waits for the bus with `open` as the signal mask: a SIGTERM that came
// while it was blocked, just before the wait, still ends the wait at once.
int wait_for_bus(sd_bus *bus, const sigset_t *open) {
  int fd = sd_bus_get_fd(bus);
  int events = sd_bus_get_events(bus);
  uint64_t until = UINT64_MAX;
  if (fd < 0) return fd;
  if (events < 0) return events;
  int r = sd_bus_get_timeout(bus, &until);
  if (r < 0) return r;
  timespec left{}, *bound = nullptr;
  if (until != UINT64_MAX) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    uint64_t us = until > now_us ? until - now_us : 0;
    left.tv_sec = static_cast<time_t>(us / 1000000u);
    left.tv_nsec = static_cast<long>(us % 1000000u) * 1000;
    bound = &left;
  }
  pollfd p{fd, static_cast<short>(events), 0};
  return ppoll(&p, 1, bound, open) < 0 ? -errno : 0;
}

// Serves until the bus is lost or a SIGTERM comes. SIGTERM is let in while
// a request runs (it ends the command in progress) and inside the wait.
int serve(sd_bus *bus, const sigset_t *open) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  for (;;) {
    pthread_sigmask(SIG_SETMASK, open, nullptr);
    int r = sd_bus_process(bus, nullptr);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    if (termination_requested()) {
      pthread_sigmask(SIG_SETMASK, open, nullptr);
      return 0;
    }
    if (r > 0) continue;
    if (r == 0) r = wait_for_bus(bus, open);
    if (r < 0 && r != -EINTR) {
      tlog_error("SVC server error: %s", strerror(-r));
      fprintf(stderr, "tarnwick: lost the bus connection: %s\n", strerror(-r));
      return kServiceListenerFailed;
    }
  }
}

}  // namespace

int service_main() {
  // SIGTERM is the main thread's alone (the watchdog's thread, made below,
  // inherits the block); serve lets it in where it may end the process.
  sigset_t term, open;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &open);
  struct Unblock {
    const sigset_t *mask;
    ~Unblock() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
  } unblock{&open};
  sd_bus *raw = nullptr;
  int r = open_bus(&raw);
  if (r < 0) {
    fprintf(stderr, "tarnwick: cannot connect to the D-Bus bus: %s\n", strerror(-r));
    tlog_error("SVC server error: %s", strerror(-r));
    return kServiceListenerFailed;
  }
  std::unique_ptr<sd_bus, BusDeleter> bus(raw);

  // Everything a request needs is in place before the name makes us reachable.
  if (service_watchdog_create() != 0) {
    fprintf(stderr, "tarnwick: cannot create the request watchdog: %s\n", strerror(errno));
    return kServiceListenerFailed;
  }
  // Should the bus not report departures, the table still keeps within its bound.
  service_callers_watch(bus.get());
  r = sd_bus_add_object_vtable(bus.get(), nullptr, settings::kServicePath, settings::kServiceInterface,
                               kServiceVtable, nullptr);
  if (r >= 0) r = sd_bus_request_name(bus.get(), settings::kServiceName, 0);
  if (r < 0) {
    fprintf(stderr, "tarnwick: cannot take the bus name %s: %s\n", settings::kServiceName, strerror(-r));
    tlog_error("SVC server error: %s", strerror(-r));
    return kServiceListenerFailed;
  }
  tlog_info("Serving %s on %s", settings::kServiceName, settings::kServicePath);
  return serve(bus.get(), &open);
}

int service_read_request(sd_bus_message *message, ServiceRequest *request) { return read_request(message, request); }
