// fuzz/encode_fuzz.cc: the three encoding tables and percent decoding.
// Properties: URL encoding leaves only characters that need no escape and
// percent_decode gives the text back (a NUL byte comes back as "%00", which
// is never decoded); HTML encoding leaves no < > " and no & but the four
// entities it writes; the cookie encoding leaves no blank, comma or
// semicolon; decoding never lengthens a text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "http/encode.h"

using mordane_fuzz::require;
using namespace mordane;

namespace {

bool url_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '*' || c == '@' || c == '+' || c == '%';
}

bool upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void check_url(std::string_view text) {
  const std::string encoded = encode_by_table(url_code_table, text);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    require(url_safe(encoded[i]));
    if (encoded[i] == '%')
      require(i + 2 < encoded.size() && upper_hex(encoded[i + 1]) && upper_hex(encoded[i + 2]));
  }
  std::string expected;
  for (const char c : text) expected += c == '\0' ? std::string_view("%00") : std::string_view(&c, 1);
  require(percent_decode(encoded) == expected);
}

void check_html(std::string_view text) {
  const std::string encoded = encode_by_table(html_code_table, text);
  require(encoded.find_first_of("<>\"") == std::string::npos);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size();) {
    if (encoded[i] != '&') {
      decoded += encoded[i++];
      continue;
    }
    bool known = false;
    for (const auto& [entity, c] : {std::pair{"&amp;", '&'}, std::pair{"&lt;", '<'},
                                    std::pair{"&gt;", '>'}, std::pair{"&quot;", '"'}}) {
      if (std::string_view(encoded).substr(i).starts_with(entity)) {
        decoded += c;
        i += std::string_view(entity).size();
        known = true;
        break;
      }
    }
    require(known);
  }
  require(decoded == text);
}

void check_cookie(std::string_view text) {
  const std::string encoded = encode_by_table(cookie_code_table, text);
  require(encoded.find_first_of(" ,;") == std::string::npos);
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const std::string_view rest = std::string_view(encoded).substr(i);
    if (rest.starts_with('+') && text.find('+') == std::string_view::npos) {
      decoded += ' ';
    } else if (rest.starts_with("%2C") && text.find("%2C") == std::string_view::npos) {
      decoded += ',';
      i += 2;
    } else if (rest.starts_with("%3B") && text.find("%3B") == std::string_view::npos) {
      decoded += ';';
      i += 2;
    } else {
      decoded += encoded[i];
    }
  }
  // Only where the text held no "+", "%2C" or "%3B" of its own is the
  // encoding read back without doubt; then it must give the text.
  if (text.find('+') == std::string_view::npos && text.find("%2C") == std::string_view::npos &&
      text.find("%3B") == std::string_view::npos)
    require(decoded == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_url(text);
  check_html(text);
  check_cookie(text);
  require(encode_by_table(url_code_table, "").empty());

  const std::string decoded = percent_decode(text);
  require(decoded.size() <= text.size());
  // A text without "%" and "+" decodes to itself.
  if (text.find_first_of("%+") == std::string_view::npos) require(decoded == text);

  // hex_pair_value reads a C text and never past its NUL.
  const std::string c_text(text);
  for (std::size_t i = 0; i < c_text.size(); ++i) {
    const int value = hex_pair_value(c_text.c_str() + i);
    require(value >= 0 && value <= 255);
    require(hex_digit_value(static_cast<unsigned char>(c_text[i])) >= 0 &&
            hex_digit_value(static_cast<unsigned char>(c_text[i])) <= 15);
  }
  return 0;
}
