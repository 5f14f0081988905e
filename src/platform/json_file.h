// SPDX-License-Identifier: Apache-2.0
// The one reader of the program's JSON files (registry and board files).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// Parses a file's whole text into *doc. Empty on success; otherwise what is
// wrong and at which offset, never the file's bytes: a file only root may
// read must not reach the log through its own parse error.
std::string json_file_parse(const std::string &text, nlohmann::json *doc);
