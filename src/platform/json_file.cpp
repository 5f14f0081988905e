// SPDX-License-Identifier: Apache-2.0
#include "platform/json_file.h"

#include <regex>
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
  static const std::regex control(R"(control character U\+[0-9A-F]{4} \([A-Z]+\) must be escaped.*)");
  return std::regex_replace(std::string(text), control, "a control character must be escaped");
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
