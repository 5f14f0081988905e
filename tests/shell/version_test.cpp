// SPDX-License-Identifier: Apache-2.0
// The long options --version and --help beside the short ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "support/process.h"

using testsupport::read_file;
using testsupport::run_tarnwick;

namespace {

// The build's cache, read as text: what the build was configured with, not
// what the program was compiled to say.
std::map<std::string, std::string> build_cache() {
  std::filesystem::path cache = std::filesystem::path(TARNWICK_BIN).parent_path() / "CMakeCache.txt";
  std::map<std::string, std::string> values;
  std::istringstream lines(read_file(cache.string()));
  std::string line;
  std::regex entry("^([A-Za-z_0-9]+):[A-Z]+=(.*)$");
  std::smatch m;
  while (std::getline(lines, line))
    if (std::regex_match(line, m, entry)) values[m[1]] = m[2];
  return values;
}

// The one version number: project(tarnwick VERSION x.y) in the top CMakeLists.txt.
std::string project_version() {
  std::string top = read_file(std::string(TARNWICK_SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch m;
  if (!std::regex_search(top, m, std::regex("project\\(tarnwick VERSION ([0-9.]+)"))) return "";
  return m[1];
}

}  // namespace

// --version names the program and version, then the settings a bring-up depends on.
TEST(Version, PrintsVersionAndBuildSettings) {
  auto cache = build_cache();
  ASSERT_FALSE(project_version().empty());
  unsigned long company = std::stoul(cache.at("TARNWICK_KOLVA_COMPANY_ID"), nullptr, 0);
  char company_hex[8];
  snprintf(company_hex, sizeof company_hex, "0x%04lX", company);
  std::string bus = cache.at("TARNWICK_DBUS_BUS");
  std::string on_bus = (bus == "system" || bus == "session") ? "on the " + bus + " bus" : "at " + bus;
  std::string firmware = cache.at("TARNWICK_FIRMWARE_DIR");

  auto r = run_tarnwick({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "tarnwick " + project_version() + "\n" +
                       "  Kolva company id:   " + company_hex + "\n" +
                       "  default UART:       " + cache.at("TARNWICK_DEFAULT_UART") + "\n" +
                       "  D-Bus name:         " + cache.at("TARNWICK_DBUS_NAME") + " " + on_bus + "\n" +
                       "  catalogue firmware: " + (firmware.empty() ? "generated stand-ins" : firmware) +
                       "\n" + "  firmware folder:    " + cache.at("TARNWICK_FIRMWARE_FOLDER") + "\n");
}

// --help and its unambiguous abbreviations print exactly what -h prints.
TEST(Version, LongHelpIsTheShortHelp) {
  auto short_help = run_tarnwick({"-h"});
  ASSERT_EQ(short_help.status, 0);
  for (const char *word : {"--help", "--he", "--h"}) {
    SCOPED_TRACE(word);
    auto r = run_tarnwick({word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, short_help.out);
    EXPECT_EQ(r.err, "");
  }
}

// The long options follow the same rule as the short ones: the first recognised option acts.
TEST(Version, FirstRecognisedOptionStillWins) {
  struct Case {
    std::vector<std::string> args;
    const char *out_starts;
    const char *err;
  };
  const Case cases[] = {
      {{"-c", "echo a", "--version"}, "", " a\n"},
      {{"--version", "-c", "echo a"}, "tarnwick ", ""},
      {{"--help", "--version"}, "Tarnwick -- A Bluetooth Config/Control Tool\n", ""},
      {{"--version", "-h"}, "tarnwick ", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = run_tarnwick(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
    if (*c.out_starts == '\0') {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
  }
}

// An unknown long option is reported and skipped like an unknown letter; the shell starts.
TEST(Version, UnknownLongOptionFallsThroughToInteractive) {
  for (const char *word : {"--versions", "--nosuch", "--"}) {
    SCOPED_TRACE(word);
    auto r = run_tarnwick({word}, {.input = "echo hi\n"});
    EXPECT_EQ(r.status, 0);
    if (std::string(word) != "--") {
      EXPECT_NE(r.err.find(std::string("unrecognized option '") + word + "'"), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find(" hi\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.rfind("\nWelcome to Tarnwick", 0), 0u) << r.out;
  }
}
