// http/encode.cc: the three encoding tables, the table-driven encoder and
// percent decoding.
#include "http/encode.h"

#include <cstddef>

namespace mordane {
namespace {

// "%XX" with upper-case digits for every byte value; the URL and cookie tables
// point into it. Built at compile time so that the tables are ready before any
// other module's start-up code can encode anything.
using percent_form = std::array<char, 4>;
constexpr std::array<percent_form, 256> make_percent_forms() {
  constexpr char digits[] = "0123456789ABCDEF";
  std::array<percent_form, 256> forms{};
  for (std::size_t c = 0; c < forms.size(); ++c)
    forms[c] = {'%', digits[c >> 4], digits[c & 15], '\0'};
  return forms;
}
constexpr std::array<percent_form, 256> percent_forms = make_percent_forms();

constexpr bool is_ascii_alnum(std::size_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Query-string values: letters, digits and - _ . * @ pass, a space becomes "+",
// every other byte its percent form.
constexpr code_table make_url_table() {
  code_table table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    if (is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '*' || c == '@')
      table[c] = nullptr;
    else if (c == ' ')
      table[c] = "+";
    else
      table[c] = percent_forms[c].data();
  }
  return table;
}

// Text shown inside a page: the four characters HTML gives a meaning.
constexpr code_table make_html_table() {
  code_table table{};
  table['"'] = "&quot;";
  table['&'] = "&amp;";
  table['>'] = "&gt;";
  table['<'] = "&lt;";
  return table;
}

// Wafers in the Cookie line: only what would end or split a cookie value.
constexpr code_table make_cookie_table() {
  code_table table{};
  table[' '] = "+";
  table[','] = percent_forms[','].data();
  table[';'] = percent_forms[';'].data();
  return table;
}

constexpr code_table url_table = make_url_table();
constexpr code_table html_table = make_html_table();
constexpr code_table cookie_table = make_cookie_table();

}  // namespace

bool is_hex_digit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

const code_table& url_code_table = url_table;
const code_table& html_code_table = html_table;
const code_table& cookie_code_table = cookie_table;

std::string encode_by_table(const code_table& table, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const char* entry = table[static_cast<unsigned char>(ch)];
    if (entry != nullptr)
      out += entry;
    else
      out += ch;
  }
  return out;
}

int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

int hex_pair_value(const char* text) {
  if (!is_hex_digit(static_cast<unsigned char>(text[0]))) return 0;
  if (!is_hex_digit(static_cast<unsigned char>(text[1]))) return 0;
  return 16 * hex_digit_value(static_cast<unsigned char>(text[0])) +
         hex_digit_value(static_cast<unsigned char>(text[1]));
}

std::string html_escape(std::string_view text) { return encode_by_table(html_code_table, text); }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '%') {
      // The view need not end in a NUL: look at the digits only while they
      // are inside it. A value of 0 is never decoded, so "%00" stays as it is.
      int value = 0;
      if (i + 1 < text.size()) {
        const char pair[3] = {text[i + 1], i + 2 < text.size() ? text[i + 2] : '\0', '\0'};
        value = hex_pair_value(pair);
      }
      if (value != 0) {
        out += static_cast<char>(value);
        i += 2;
      } else {
        out += '%';
      }
    } else if (ch == '+') {
      out += ' ';
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace mordane
