// SPDX-License-Identifier: Apache-2.0
// Arbitrary bcm -w arguments of the "<subversion>:<file>,..." form against a
// controller reporting a fuzzed LMP subversion: the file chosen is the
// argument itself when it is no list, else the path of the first pair of
// tokens whose number is that subversion, or none.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bcm/hcd.h"
#include "fuzz_world.h"

namespace {

// The list read as pairs of tokens split at runs of ':' and ',': the path of
// the first pair whose number (any base) is the subversion, or none.
const char *expected_choice(const std::string &list, uint16_t subversion, std::string *path) {
  std::vector<std::string> tokens;
  std::string token;
  for (char c : list + ",") {
    if (c == ':' || c == ',') {
      if (!token.empty()) tokens.push_back(token);
      token.clear();
    } else {
      token += c;
    }
  }
  for (size_t i = 0; i + 1 < tokens.size(); i += 2)
    if (strtoul(tokens[i].c_str(), nullptr, 0) == subversion) {
      *path = tokens[i + 1];
      return path->c_str();
    }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  fuzzworld::World &w = fuzzworld::set_up();
  uint16_t subversion = static_cast<uint16_t>(data[0] | data[1] << 8);
  fuzzworld::open_sim();
  fuzzworld::begin_run();
  w.sim->modify([&](SimState &s) { s.lmp_subversion = subversion; });
  std::string argument(reinterpret_cast<const char *>(data + 2), size - 2);
  argument = argument.substr(0, argument.find('\0'));

  const char *chosen = select_hcd_path(argument.c_str());
  bool is_list = argument.find(':') != std::string::npos && argument.find(',') != std::string::npos;
  if (!is_list) {
    if (chosen != std::string(argument)) abort();
  } else {
    std::string path;
    const char *want = expected_choice(argument, subversion, &path);
    if ((chosen == nullptr) != (want == nullptr)) abort();
    if (chosen && path != chosen) abort();
  }
  w.sim->clear_record();
  fuzzworld::end_run();
  return 0;
}
