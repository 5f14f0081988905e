// SPDX-License-Identifier: Apache-2.0
// The device registry read from JSON files: lookup order, properties, parents, types, bad files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "platform/registry.h"
#include "platform/registry_internal.h"
#include "support/driver_server.h"

using testsupport::ScopedRoot;

namespace {

// The text of a property, or "<none>" / "<data>".
std::string property_text(const char *entry_name, const char *property, bool recursive) {
  RegistryEntry *entry = registry_find_service(entry_name);
  if (!entry) return "<no entry>";
  RegistryValue *value = registry_search_property(entry, property, recursive);
  registry_release(entry);
  if (!value) return "<none>";
  std::string out = value->kind == RegistryValueKind::Text ? value->text : "<data>";
  registry_release(value);
  return out;
}

std::optional<std::vector<uint8_t>> property_data(const char *entry_name, const char *property) {
  RegistryEntry *entry = registry_find_service(entry_name);
  if (!entry) return std::nullopt;
  RegistryValue *value = registry_search_property(entry, property, false);
  registry_release(entry);
  if (!value) return std::nullopt;
  std::optional<std::vector<uint8_t>> out;
  if (value->kind == RegistryValueKind::Data) out = value->data;
  registry_release(value);
  return out;
}

int count_lines(const std::string &text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace

// Entries are found depth first through the files taken in name order.
TEST(Registry, FirstMatchIsDepthFirstAcrossFilesInNameOrder) {
  ScopedRoot root;
  root.write_registry("20-later.json", R"({"entries": [
      {"name": "bluetooth", "properties": {"from": "later top"}},
      {"name": "only-later", "properties": {"from": "later"}}]})");
  root.write_registry("10-first.json", R"({"entries": [
      {"name": "board", "properties": {"from": "first board"}, "children": [
        {"name": "soc", "children": [{"name": "bluetooth", "properties": {"from": "first deep"}}]},
        {"name": "bluetooth", "properties": {"from": "first shallow"}}]},
      {"name": "soc", "properties": {"from": "first top soc"}}]})");
  // Not registry files: another suffix, a hidden file.
  root.write_registry("05-notes.txt", R"({"entries": [{"name": "bluetooth", "properties": {"from": "txt"}}]})");
  root.write_registry(".00-hidden.json", R"({"entries": [{"name": "bluetooth", "properties": {"from": "hidden"}}]})");

  struct Case {
    const char *name;
    const char *from;
  };
  const Case cases[] = {
      {"bluetooth", "first deep"},
      {"board", "first board"},
      {"only-later", "later"},
      {"soc", "<none>"},  // the nested soc comes before the top-level one
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(property_text(c.name, "from", false), c.from);
  }
  EXPECT_EQ(registry_find_service("missing"), nullptr);
  EXPECT_EQ(registry_find_service(""), nullptr);
  EXPECT_EQ(registry_find_service(nullptr), nullptr);
}

// A property is looked up on the entry alone, or on the entry and then its descendants in order.
TEST(Registry, PropertySearchAloneOrRecursive) {
  ScopedRoot root;
  root.write_registry("board.json", R"({"entries": [
      {"name": "bluetooth", "properties": {"own": "node", "shared": "node"}, "children": [
        {"name": "uart", "properties": {"shared": "uart", "deep": "uart"}, "children": [
          {"name": "pins", "properties": {"pinned": "pins"}}]},
        {"name": "radio", "properties": {"deep": "radio", "late": "radio"}}]},
      {"name": "sibling", "properties": {"outside": "sibling"}}]})");

  struct Case {
    const char *property;
    bool recursive;
    const char *expected;
  };
  const Case cases[] = {
      {"own", false, "node"},         {"own", true, "node"},
      {"shared", false, "node"},      {"shared", true, "node"},  // the entry itself first
      {"deep", false, "<none>"},      {"deep", true, "uart"},    // first child before the second
      {"pinned", false, "<none>"},    {"pinned", true, "pins"},  // grandchild before the next child
      {"late", true, "radio"},        {"outside", true, "<none>"},  // never a sibling
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.property) + (c.recursive ? " recursive" : " alone"));
    EXPECT_EQ(property_text("bluetooth", c.property, c.recursive), c.expected);
  }
  // A nested entry searched on its own sees only its own subtree.
  EXPECT_EQ(property_text("uart", "pinned", true), "pins");
  EXPECT_EQ(property_text("uart", "late", true), "<none>");
}

// An entry's parent is the entry it is nested in; top-level entries have none.
TEST(Registry, ParentFollowsTheTree) {
  ScopedRoot root;
  root.write_registry("a.json", R"({"entries": [{"name": "platform", "children": [
      {"name": "wlan", "children": [{"name": "KolvaBCMWLANCore"}]}]}]})");
  RegistryEntry *core = registry_find_service("KolvaBCMWLANCore");
  ASSERT_NE(core, nullptr);
  RegistryEntry *wlan = registry_parent(core);
  ASSERT_NE(wlan, nullptr);
  EXPECT_STREQ(registry_entry_name(wlan), "wlan");
  registry_release(core);  // the parent stays usable on its own
  RegistryEntry *platform = registry_parent(wlan);
  ASSERT_NE(platform, nullptr);
  EXPECT_STREQ(registry_entry_name(platform), "platform");
  EXPECT_EQ(registry_parent(platform), nullptr);
  registry_release(wlan);
  registry_release(platform);
}

// Each value form gives its type and exactly the stored bytes.
TEST(Registry, ValueFormsKeepTheirTypeAndBytes) {
  ScopedRoot root;
  root.dir().write("etc/tarnwick/registry/cal/tx.bin", std::string("\x01\x00\xff\x7f", 4));
  root.dir().write("etc/tarnwick/registry/empty.bin", "");
  root.write_registry("a.json", R"({"entries": [{"name": "n", "comment": "sample", "properties": {
      "text": "Murata",
      "hex": {"hex": "0a:0B 0c ff"},
      "empty-hex": {"hex": ""},
      "file": {"file": "cal/tx.bin"},
      "empty-file": {"file": "empty.bin"},
      "speed": {"u32": 3000000},
      "max": {"u32": 4294967295}}}]})");

  uint32_t speed = 3000000, max = UINT32_MAX;
  std::vector<uint8_t> speed_bytes(4), max_bytes(4);
  memcpy(speed_bytes.data(), &speed, 4);  // host byte order
  memcpy(max_bytes.data(), &max, 4);
  struct Case {
    const char *property;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"hex", {0x0a, 0x0b, 0x0c, 0xff}},
      {"empty-hex", {}},
      {"file", {0x01, 0x00, 0xff, 0x7f}},
      {"empty-file", {}},
      {"speed", speed_bytes},
      {"max", max_bytes},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.property);
    auto data = property_data("n", c.property);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, c.bytes);
  }
  EXPECT_FALSE(property_data("n", "text").has_value());  // text is not byte data
  EXPECT_EQ(property_text("n", "text", false), "Murata");
}

// Text converts to ASCII only when it is ASCII and fits.
TEST(Registry, TextConvertsToAsciiWhenItFits) {
  ScopedRoot root;
  root.write_registry("a.json", R"({"entries": [{"name": "n", "properties": {
      "plain": "Murata", "accented": "Mur\u00e4ta", "long": "0123456789012345678901234567890123",
      "bytes": {"hex": "4d7572617461"}}}]})");
  RegistryEntry *n = registry_find_service("n");
  ASSERT_NE(n, nullptr);
  struct Case {
    const char *property;
    bool converts;
  };
  const Case cases[] = {{"plain", true}, {"accented", false}, {"long", false}, {"bytes", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.property);
    RegistryValue *value = registry_search_property(n, c.property, false);
    ASSERT_NE(value, nullptr);
    char buffer[32] = "untouched";
    EXPECT_EQ(registry_value_ascii(value, buffer, sizeof buffer), c.converts);
    EXPECT_STREQ(buffer, c.converts ? "Murata" : "untouched");
    registry_release(value);
  }
  registry_release(n);
}

// A malformed file is logged once with its name and reason and ignored; other files still count.
// The reason gives where the reader stopped, never the file's bytes (it may be one only root reads).
TEST(Registry, MalformedFileIsLoggedOnceAndIgnored) {
  using namespace std::string_literals;
  struct Case {
    std::string content;
    const char *reason;
  };
  const Case cases[] = {
      // The JSON reader takes a NUL byte for the end of its input.
      {R"({"entries": [{"name": "bluetooth", "properties": {"from": "bad"}}]})"s + "\0garbage"s, "NUL byte at offset 67"},
      {"{}\0"s, "NUL byte at offset 2"},
      {R"({"entries": [{"name": "bluetooth",)", "parse error"},
      {"", "parse error at offset 0: syntax error while parsing value - unexpected end of input"},
      {R"({"device-info": "hunter2-SECRET"}})",
       "parse error at offset 33: syntax error while parsing value - unexpected '}'; expected end of input"},
      {R"({"entries": hunter2-SECRET})", "parse error at offset 12: syntax error while parsing value - invalid literal"},
      {R"({"entries": "hunter2-SECRET)",
       "parse error at offset 27: syntax error while parsing value - invalid string: missing closing quote"},
      {"{\"x\": \"SECRET\x01\"}",
       "parse error at offset 13: syntax error while parsing value - invalid string: a control character must be "
       "escaped"},
      {"{\"x\": \"SECRET\xff\"}", "parse error at offset 13: syntax error while parsing value - invalid string: "
                                 "ill-formed UTF-8 byte"},
      {R"({"entries": 1e999})", "parse error at offset 16: a number out of range"},
      {R"([{"name": "bluetooth"}])", "holds an object"},
      {R"({"entries": [{"name": "bluetooth"}], "entry": []})", "unknown key \"entry\""},
      {R"({"entries": {"name": "bluetooth"}})", "\"entries\" wants an array"},
      {R"({"entries": [{"properties": {}}]})", "\"name\" wants a non-empty string"},
      {R"({"entries": [{"name": "bluetooth", "properties": {"a": {"hex": "0g"}}}]})", "character 2 is not a hex digit"},
      {R"({"entries": [{"name": "bluetooth", "properties": {"a": {"hex": "abc"}}}]})", "odd number"},
      {R"({"entries": [{"name": "bluetooth", "properties": {"a": {"u32": -1}}}]})", "\"u32\" wants"},
      {R"({"entries": [{"name": "bluetooth", "properties": {"a": {"u32": 4294967296}}}]})", "\"u32\" wants"},
      {R"({"entries": [{"name": "bluetooth", "properties": {"a": {"u32": 1.5}}}]})", "\"u32\" wants"},
      {R"({"entries": [{"name": "bluetooth", "properties": {"a": 7}}]})", "a value is a string"},
      {R"({"entries": [{"name": "bluetooth", "properties": {"a": {"file": "missing.bin"}}}]})", "missing.bin"},
      {R"({"entries": [{"name": "bluetooth", "properties": {"a": {"file": "../secret"}}}]})",
       "inside the registry directory"},
      {R"({"entries": [{"name": "bluetooth", "properties": {"a": {"file": "/etc/passwd"}}}]})",
       "inside the registry directory"},
      {R"({"entries": [{"name": "bluetooth", "children": {}}]})", "\"children\" wants an array"},
      {R"({"entries": [{"name": "bluetooth", "driver": 3}]})", "\"driver\" wants a string"},
      {R"({"device-info": {"internal-build": "yes"}})", "\"internal-build\" wants true or false"},
      {R"({"device-info": {"product-hash": "xyz"}})", "\"product-hash\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    ScopedRoot root;
    std::string bad = root.write_registry("10-bad.json", c.content);
    ASSERT_EQ(testsupport::read_file(bad), c.content);
    root.write_registry("20-good.json", R"({"entries": [{"name": "bluetooth", "properties": {"from": "good"}}],
        "device-info": {"internal-build": true}})");
    log_capture_begin();
    EXPECT_EQ(property_text("bluetooth", "from", false), "good");
    EXPECT_TRUE(property_text("bluetooth", "from", false) == "good");  // a second read logs nothing more
    DeviceInfoAnswers info;
    registry_device_info(&info);
    EXPECT_TRUE(info.has_internal_build && info.internal_build);
    std::string log = log_capture_end();
    EXPECT_EQ(count_lines(log), 1) << log;
    EXPECT_EQ(log.rfind("error Tarnwick: Registry file " + bad + " ignored: ", 0), 0u) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  }
}

// A {"file"} reference through a symbolic link is refused, whether the link is the file or a directory on
// the way, and wherever it points: the file is left out with the usual one line naming the path.
TEST(Registry, FileReferenceThroughASymlinkIsRefused) {
  struct Case {
    const char *label;
    const char *reference;
  };
  const Case cases[] = {
      {"file link to outside", "cal/outside.bin"},
      {"directory link to outside", "elsewhere/secret.bin"},
      {"file link inside the directory", "cal/alias.bin"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    ScopedRoot root;
    const std::string outside = root.dir().write("outside/secret.bin", "SECRET");
    const std::string inside = root.dir().write("etc/tarnwick/registry/cal/tx.bin", "inside");
    const std::string dir = root.registry_dir();
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/cal/outside.bin").c_str()), 0);
    ASSERT_EQ(symlink((root.path() + "/outside").c_str(), (dir + "/elsewhere").c_str()), 0);
    ASSERT_EQ(symlink(inside.c_str(), (dir + "/cal/alias.bin").c_str()), 0);
    std::string bad = root.write_registry("10-bad.json", std::string(R"({"entries": [{"name": "bluetooth",
        "properties": {"a": {"file": ")") + c.reference + R"("}}}]})");
    root.write_registry("20-good.json", R"({"entries": [{"name": "bluetooth", "properties": {"from": "good"}}]})");
    log_capture_begin();
    EXPECT_EQ(property_text("bluetooth", "from", false), "good");
    EXPECT_FALSE(property_data("bluetooth", "a").has_value());
    EXPECT_EQ(property_text("bluetooth", "from", false), "good");  // a second read logs nothing more
    std::string log = log_capture_end();
    EXPECT_EQ(count_lines(log), 1) << log;
    EXPECT_EQ(log.rfind("error Tarnwick: Registry file " + bad + " ignored: ", 0), 0u) << log;
    EXPECT_NE(log.find("cannot open " + dir + "/" + c.reference + ": symbolic link refused"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("SECRET"), std::string::npos);
  }
}

// Where openat2 is missing, the walk through the reference's components refuses every link the same way.
TEST(Registry, ComponentWalkFollowsNoLink) {
  ScopedRoot root;
  const std::string dir = root.registry_dir();
  root.dir().write("etc/tarnwick/registry/a.bin", "top");
  root.dir().write("etc/tarnwick/registry/cal/deep/b.bin", "deep");
  const std::string outside = root.dir().write("outside/c.bin", "SECRET");
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/link.bin").c_str()), 0);
  ASSERT_EQ(symlink((root.path() + "/outside").c_str(), (dir + "/cal/dirlink").c_str()), 0);
  struct Case {
    const char *relative;
    const char *content;  // null: refused with err
    int err;
  };
  const Case cases[] = {
      {"a.bin", "top", 0},
      {"cal/deep/b.bin", "deep", 0},
      {"link.bin", nullptr, ELOOP},
      {"cal/dirlink/c.bin", nullptr, ELOOP},
      {"a.bin/x", nullptr, ENOTDIR},
      {"cal/missing.bin", nullptr, ENOENT},
  };
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.relative);
    errno = 0;
    int fd = registry_detail::open_beneath_walk(dir_fd, c.relative, O_RDONLY | O_CLOEXEC);
    if (!c.content) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.err);
      continue;
    }
    ASSERT_GE(fd, 0);
    char buffer[16] = {};
    EXPECT_EQ(read(fd, buffer, sizeof buffer - 1), static_cast<ssize_t>(strlen(c.content)));
    EXPECT_STREQ(buffer, c.content);
    close(fd);
  }
  close(dir_fd);
}

// Something other than a regular file under a registry name is refused without waiting on it.
TEST(Registry, NonRegularFileIsRefused) {
  ScopedRoot root;
  root.write_registry("20-good.json", R"({"entries": [{"name": "bluetooth"}]})");
  std::string fifo = root.registry_dir() + "/10-pipe.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  root.dir().make_dir("etc/tarnwick/registry/15-dir.json");
  log_capture_begin();
  RegistryEntry *entry = registry_find_service("bluetooth");
  EXPECT_NE(entry, nullptr);
  registry_release(entry);
  std::string log = log_capture_end();
  EXPECT_NE(log.find("Registry file " + fifo + " ignored: " + fifo + " is not a regular file"), std::string::npos)
      << log;
  EXPECT_NE(log.find("15-dir.json is not a regular file"), std::string::npos) << log;
}

// Entries nested without end are refused rather than followed.
TEST(Registry, DeeplyNestedFileIsRefused) {
  ScopedRoot root;
  std::string text = R"({"entries": [)";
  for (int i = 0; i < 200; i++) text += R"({"name": "n", "children": [)";
  for (int i = 0; i < 200; i++) text += "]}";
  text += "]}";
  root.write_registry("deep.json", text);
  log_capture_begin();
  EXPECT_EQ(registry_find_service("n"), nullptr);
  EXPECT_NE(log_capture_end().find("nested deeper than"), std::string::npos);
}

// No registry directory, or an empty one, answers "not found" without a word in the log.
TEST(Registry, NoRegistryIsQuiet) {
  ScopedRoot root;
  log_capture_begin();
  EXPECT_EQ(registry_find_service("bluetooth"), nullptr);
  DeviceInfoAnswers info;
  registry_device_info(&info);
  EXPECT_FALSE(info.has_product_hash || info.has_internal_build || info.has_device_identifier);
  root.dir().make_dir("etc/tarnwick/registry");
  EXPECT_EQ(registry_find_service("bluetooth"), nullptr);
  EXPECT_EQ(log_capture_end(), "");
}

// Each device-information answer comes from the first file in name order that gives it.
TEST(Registry, DeviceInfoAnswersMergeInNameOrder) {
  ScopedRoot root;
  root.write_registry("b.json", R"({"device-info": {"product-hash": "0102", "internal-build": false,
      "device-identifier": "from-b"}})");
  root.write_registry("a.json", R"({"device-info": {"internal-build": true}})");
  root.write_registry("c.json", R"({"device-info": {"product-hash": "ffff"}})");
  DeviceInfoAnswers info;
  registry_device_info(&info);
  EXPECT_TRUE(info.has_product_hash);
  EXPECT_EQ(info.product_hash, (std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_TRUE(info.has_internal_build);
  EXPECT_TRUE(info.internal_build);
  EXPECT_EQ(info.device_identifier, "from-b");
}
