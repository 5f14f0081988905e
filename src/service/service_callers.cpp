// SPDX-License-Identifier: Apache-2.0
#include "service/service_callers.h"

#include <cerrno>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include <systemd/sd-bus.h>

namespace {

// Answers whether a bus caller is allowed, from a table of earlier decisions or, on a miss, from
// the lookup passed in, whose successful answer is then kept. Departure signals, once a bus is
// watched, remove entries through the same forget function that callers can use. All of it shares
// one static table with no lock, so the calls must not run at the same time.
struct Caller {
  std::string name;
  CallerDecision decision;
};

// Most recently used first. The map's keys view the names held by the list,
// whose nodes never move, so a lookup builds no string.
struct CallerTable {
  std::list<Caller> order;
  std::unordered_map<std::string_view, std::list<Caller>::iterator> by_name;
  CallerTable() { by_name.reserve(kCallerTableLimit + 1); }
};

CallerTable &table() {
  static CallerTable t;
  return t;
}

void remember(CallerTable &t, const char *sender, const CallerDecision &decision) {
  if (t.order.size() >= kCallerTableLimit) {
    // The map entry goes first, because its key views the string that pop_back destroys.
    t.by_name.erase(t.order.back().name);
    t.order.pop_back();
  }
  t.order.push_front(Caller{sender, decision});
  // The key views the name stored in the list node, not sender, whose storage may end after the
  // call.
  t.by_name.emplace(t.order.front().name, t.order.begin());
}

// NameOwnerChanged with an empty new owner: a connection has left the bus.
int on_name_gone(sd_bus_message *message, void *, sd_bus_error *) {
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  // Well-known names lose their owners too; only unique names, which start with ':', are passed
  // on.
  if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) >= 0 && name && name[0] == ':')
    service_callers_forget(name);
  return 0;
}

constexpr const char kNameGoneRule[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''";

}  // namespace

int service_callers_watch(sd_bus *bus) { return sd_bus_add_match(bus, nullptr, kNameGoneRule, on_name_gone, nullptr); }

int service_caller_decision(const char *sender, CallerLookup lookup, void *context, CallerDecision *decision) {
  if (!sender) return -EINVAL;
  CallerTable &t = table();
  auto found = t.by_name.find(sender);
  if (found != t.by_name.end()) {
    // Splicing relinks the node without copying it, so the map's iterator and key stay valid.
    t.order.splice(t.order.begin(), t.order, found->second);
    *decision = found->second->decision;
    return 0;
  }
  CallerDecision fresh;
  int r = lookup(sender, context, &fresh);
  if (r < 0) return r;
  remember(t, sender, fresh);
  *decision = fresh;
  return 0;
}

void service_callers_forget(const char *name) {
  CallerTable &t = table();
  auto found = t.by_name.find(name);
  if (found == t.by_name.end()) return;
  // Copied out because erasing the map entry invalidates found; the list node goes last since it
  // owns the key's text.
  auto entry = found->second;
  t.by_name.erase(found);
  t.order.erase(entry);
}

size_t service_callers_count() { return table().order.size(); }

void service_callers_clear() {
  CallerTable &t = table();
  t.by_name.clear();
  t.order.clear();
}
