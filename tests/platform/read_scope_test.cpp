// SPDX-License-Identifier: Apache-2.0
// A read scope: the registry files, the board files and the boot blob are read
// at the first lookup in a scope and that reading serves the rest of it; the
// next scope, a lookup outside any scope and the registry's wait read the disk.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/board_files.h"
#include "platform/live_tree.h"
#include "platform/read_scope.h"
#include "platform/registry.h"
#include "support/driver_server.h"
#include "support/live_tree_fixture.h"
#include "support/registry_waiter.h"

using testsupport::ScopedRoot;

namespace {

std::string registry_value() {
  RegistryEntry *entry = registry_find_service("node");
  if (!entry) return "<no entry>";
  RegistryValue *value = registry_search_property(entry, "v", false);
  registry_release(entry);
  std::string out = value ? value->text : "<none>";
  registry_release(value);
  return out;
}

void write_registry(const ScopedRoot &root, const std::string &v) {
  root.write_registry("10-node.json", R"({"entries": [{"name": "node", "properties": {"v": ")" + v + R"("}}]})");
}

std::string board_chip() {
  std::vector<BoardFile> boards = board_files_load(false);
  return boards.empty() ? "<no board>" : boards.front().chip;
}

void write_board(const ScopedRoot &root, const std::string &v) {
  root.dir().write("etc/tarnwick/boards/10-board.json",
                   R"({"board": "b", "chip": ")" + v + R"(", "firmware": "f.hcd"})");
}

const std::string kCompatible("brcm,bcm43438-bt\0", 17);

std::string first_bluetooth() {
  std::string node;
  return live_tree_find_node("bluetooth", &node) ? live_tree_node_name(node) : "<none>";
}

// The blob names serial@A's node first for "A", serial@B's for "B"; both folders stay.
void write_blob(const ScopedRoot &root, const std::string &v) {
  std::string first = "/serial@" + v, second = v == "A" ? "/serial@B" : "/serial@A";
  std::string error = testsupport::lay_out_blob(
      testsupport::make_blob({{"/", {}}, {first, {}}, {first + "/bluetooth", {{"compatible", kCompatible}}},
                              {second, {}}, {second + "/bluetooth", {{"compatible", kCompatible}}}}),
      "order " + v, root.path());
  ASSERT_EQ(error, "");
}

struct Reading {
  const char *what;
  std::function<void(const ScopedRoot &, const std::string &)> write;
  std::function<std::string()> look;
  std::string seen_a, seen_b;
};

const std::vector<Reading> &readings() {
  static const std::vector<Reading> kReadings = {
      {"registry files", write_registry, registry_value, "A", "B"},
      {"board files", write_board, board_chip, "A", "B"},
      {"boot blob", write_blob, first_bluetooth, "/serial@A/bluetooth", "/serial@B/bluetooth"},
  };
  return kReadings;
}

}  // namespace

// Within a scope the first reading serves, an inner scope's end included;
// the outermost end lets the next lookup see the files as they are then.
TEST(ReadScope, FirstReadingServesUntilTheOutermostScopeEnds) {
  for (const Reading &r : readings()) {
    SCOPED_TRACE(r.what);
    ScopedRoot root;
    r.write(root, "A");
    {
      ReadScope outer;
      EXPECT_EQ(r.look(), r.seen_a);
      r.write(root, "B");
      { ReadScope inner; }
      EXPECT_EQ(r.look(), r.seen_a);
    }
    EXPECT_EQ(r.look(), r.seen_b);
    r.write(root, "A");
    EXPECT_EQ(r.look(), r.seen_a);  // outside a scope every lookup reads
    ReadScope next;
    EXPECT_EQ(r.look(), r.seen_a);
  }
}

// A reading is of one root: a lookup under another reads that one.
TEST(ReadScope, AnotherRootIsReadAfresh) {
  for (const Reading &r : readings()) {
    SCOPED_TRACE(r.what);
    ReadScope scope;
    {
      ScopedRoot first;
      r.write(first, "A");
      EXPECT_EQ(r.look(), r.seen_a);
    }
    ScopedRoot second;
    r.write(second, "B");
    EXPECT_EQ(r.look(), r.seen_b);
  }
}

// The reset forgets what was read and any scope left open.
TEST(ReadScope, ResetForgetsTheReading) {
  for (const Reading &r : readings()) {
    SCOPED_TRACE(r.what);
    ScopedRoot root;
    r.write(root, "A");
    read_scope_enter();
    EXPECT_EQ(r.look(), r.seen_a);
    r.write(root, "B");
    read_scope_reset();
    EXPECT_EQ(r.look(), r.seen_b);
    r.write(root, "A");
    EXPECT_EQ(r.look(), r.seen_a);  // no scope is held any more
  }
}

// A malformed file is still logged once per version, however often a scope reads.
TEST(ReadScope, MalformedRegistryFileIsLoggedOnceAcrossScopes) {
  ScopedRoot root;
  root.write_registry("10-bad.json", "{");
  log_capture_begin();
  for (int i = 0; i < 3; i++) {
    ReadScope scope;
    EXPECT_EQ(registry_find_service("node"), nullptr);
    EXPECT_EQ(registry_find_service("node"), nullptr);
  }
  std::string log = log_capture_end();
  EXPECT_EQ(log, "error Tarnwick: Registry file " + root.registry_dir() +
                     "/10-bad.json ignored: parse error at offset 1: syntax error while parsing object key - "
                     "unexpected end of input; expected string literal\n");
}

namespace {


// Sets up a wait for "node"; *iterator is set.
RegistryNotifyPort *wait_for_node(testsupport::RegistryWaiter *woken, RegistryIterator **iterator) {
  RegistryNotifyPort *port = registry_notify_port_create();
  if (!port) return nullptr;
  registry_notify_port_attach(port, woken->loop);
  RegistryMatch *match = registry_name_match("node");
  uint32_t code = registry_add_first_match_notification(port, match, testsupport::registry_waiter_found, woken, iterator);
  registry_release(match);
  EXPECT_EQ(code, kDriverSuccess);
  return port;
}

}  // namespace

// The wait reads the directory again: an entry written after the scope's
// first lookup but before the watch was set is found at once, and one
// written during the wait wakes it.
TEST(ReadScope, RegistryWaitSeesFilesWrittenAfterTheScopesReading) {
  for (bool before_watch : {true, false}) {
    SCOPED_TRACE(before_watch ? "written before the watch" : "written during the wait");
    ScopedRoot root;
    root.write_registry("00-other.json", R"({"entries": [{"name": "other"}]})");
    ReadScope scope;
    EXPECT_EQ(registry_value(), "<no entry>");
    if (before_watch) write_registry(root, "A");
    testsupport::RegistryWaiter woken{run_loop_current()};
    RegistryIterator *iterator = nullptr;
    RegistryNotifyPort *port = wait_for_node(&woken, &iterator);
    ASSERT_NE(port, nullptr);
    RegistryEntry *entry = registry_iterator_next(iterator);
    if (!before_watch) {
      EXPECT_EQ(entry, nullptr);
      write_registry(root, "A");  // queued for the loop before it polls
      run_loop_run(woken.loop);
      EXPECT_EQ(woken.calls, 1);
      entry = registry_iterator_next(iterator);
    }
    EXPECT_NE(entry, nullptr);
    registry_release(entry);
    EXPECT_EQ(registry_value(), "A");  // and the scope's later lookups see it
    registry_notify_port_destroy(port);
    registry_iterator_release(iterator);
  }
}
