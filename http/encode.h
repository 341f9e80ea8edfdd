// http/encode.h: the table-driven encoder (URL query values, HTML escaping,
// wafer cookies) and percent decoding for the explanation links.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace mordane {

// One replacement text per byte value; nullptr copies the byte unchanged.
using code_table = std::array<const char*, 256>;
extern const code_table& url_code_table;     // letters, digits, -_.*@ kept; " " -> "+"; else %XX
extern const code_table& html_code_table;    // " & > < as entities
extern const code_table& cookie_code_table;  // " " -> "+", "," -> %2C, ";" -> %3B

// Each byte of text replaced by its table entry, or copied when it has none.
std::string encode_by_table(const code_table& table, std::string_view text);
// text with " & > < as HTML entities, for the proxy's own pages.
std::string html_escape(std::string_view text);
// The fragments every page of the proxy shares: its name as the pages write
// it, and the body tag with the pages' colours (white for a refusal page,
// which shows nothing but a link).
inline constexpr std::string_view brand_html =
    "<strong>Internet M<small>ORD<i><font color=\"red\">ANE</font></i></small></strong>";
inline constexpr std::string_view page_body =
    "<body bgcolor=\"#f8f8f0\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n";
inline constexpr std::string_view refusal_page_body =
    "<body bgcolor=\"#ffffff\" link=\"#000078\" alink=\"#ff0022\" vlink=\"#787878\">\n";
// "+" -> space, "%" and two hex digits -> that byte (a value of 0 is not
// decoded: the "%" is kept), everything else copied.
std::string percent_decode(std::string_view text);
// 0-9, a-f or A-F.
bool is_hex_digit(int c);
// 0-15 for 0-9, a-f, A-F; 0 for any other character.
int hex_digit_value(int c);
// The value of the two hex digits at text, 0 unless both are hex digits.
// Reads the second character only when the first is a digit.
int hex_pair_value(const char* text);

}  // namespace mordane
