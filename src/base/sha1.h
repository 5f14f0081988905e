// SPDX-License-Identifier: Apache-2.0
// SHA-1, for naming a board by its device tree's compatible text (the same
// hash the catalogue's product hashes are).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

inline constexpr size_t kSha1Bytes = 20;

std::array<uint8_t, kSha1Bytes> sha1(std::string_view bytes);
