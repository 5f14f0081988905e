// SPDX-License-Identifier: Apache-2.0
#include "platform/json_file.h"

#include <string_view>

using json = nlohmann::json;

namespace {

// Takes nothing but where the reader stopped and why.
class ErrorSpot : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t &) override { return true; }
  bool string(string_t &) override { return true; }
  bool binary(binary_t &) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t &) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &error) override {
    position_ = position;
    id_ = error.id;
    what_ = error.what();
    return false;
  }

  // The reader counts the byte it stopped at (or the end) from 1.
  size_t offset() const { return position_ > 0 ? position_ - 1 : 0; }
  std::string reason() const;

 private:
  size_t position_ = 0;
  int id_ = 0;
  std::string what_;
};

constexpr std::string_view kControlStart = "control character U+";

// "control character U+001B (ESC) must be escaped": the reader's words
// for a control byte in a string, which name the byte itself.
bool names_control_character(std::string_view text) {
  text.remove_prefix(kControlStart.size());
  auto take = [&text](auto fits, size_t least, size_t most) {
    size_t n = 0;
    while (n < text.size() && n < most && fits(text[n])) n++;
    text.remove_prefix(n);
    return n >= least;
  };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto literal = [&text](std::string_view word) {
    if (text.substr(0, word.size()) != word) return false;
    text.remove_prefix(word.size());
    return true;
  };
  return take(hex, 4, 4) && literal(" (") && take(upper, 1, std::string_view::npos) && literal(") must be escaped");
}

constexpr int kSyntaxError = 101;
constexpr int kNumberOverflow = 406;

// The reader's own words without what it quotes of the input: the token it
// last read, and the code of a control character in a string.
std::string ErrorSpot::reason() const {
  if (id_ == kNumberOverflow) return "a number out of range";
  if (id_ != kSyntaxError) return "not valid JSON";
  std::string_view text = what_;
  size_t start = text.find("syntax error");
  if (start == std::string_view::npos) return "not valid JSON";
  text.remove_prefix(start);
  text = text.substr(0, text.find("; last read:"));
  for (size_t at = text.find(kControlStart); at != std::string_view::npos; at = text.find(kControlStart, at + 1))
    if (names_control_character(text.substr(at)))
      return std::string(text.substr(0, at)) + "a control character must be escaped";
  return std::string(text);
}

}  // namespace

std::string json_file_parse(const std::string &text, json *doc) {
  // The reader ends its input at a NUL byte, which would let what follows it pass unread.
  if (size_t nul = text.find('\0'); nul != std::string::npos) return "a NUL byte at offset " + std::to_string(nul);
  *doc = json::parse(text, nullptr, false);
  if (!doc->is_discarded()) return {};
  ErrorSpot spot;
  json::sax_parse(text, &spot);
  return "parse error at offset " + std::to_string(spot.offset()) + ": " + spot.reason();
}
