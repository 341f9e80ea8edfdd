// http/encode_test.cc: the encoding tables, encode_by_table and percent_decode.
#include "http/encode.h"

#include <gtest/gtest.h>

#include <string>

namespace mordane {
namespace {

TEST(EncodeByTable, EncodesTheKnownTexts) {
  struct example { const code_table* table; std::string text; std::string encoded; };
  // Texts holding a NUL need the length constructor, since a plain literal would stop at it. The
  // byte 0xE9 is looked up as index 233: the URL table gives it a percent form, while the HTML
  // table has no entry and copies it.
  const example cases[] = {
      {&url_code_table, "a b&c=d/e", "a+b%26c%3Dd%2Fe"},
      {&url_code_table, "AZaz09-_.*@", "AZaz09-_.*@"},
      {&url_code_table, "\xe9", "%E9"},
      {&url_code_table, "+%", "%2B%25"},
      {&url_code_table, std::string("a\0b", 3), "a%00b"},
      {&html_code_table, "<a href=\"x\">&", "&lt;a href=&quot;x&quot;&gt;&amp;"},
      {&html_code_table, "plain 100% text\xe9", "plain 100% text\xe9"},
      {&cookie_code_table, "a b,c;d=e%", "a+b%2Cc%3Bd=e%"},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode_by_table(*c.table, c.text), c.encoded);
  }
}

TEST(EncodeByTable, EmptyTextGivesEmptyText) {
  EXPECT_EQ(encode_by_table(url_code_table, ""), "");
  EXPECT_EQ(encode_by_table(html_code_table, ""), "");
  EXPECT_EQ(encode_by_table(cookie_code_table, ""), "");
}

TEST(EncodeByTable, UrlTableEncodesEveryByteOutsideTheSafeSet) {
  // Every byte either passes (letters, digits, -_.*@), becomes "+" (space), or
  // becomes exactly its percent form with two upper-case digits.
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const std::string encoded = encode_by_table(url_code_table, std::string(1, static_cast<char>(c)));
    // A std::string built from the literal leaves out its terminating NUL, so find gives npos for
    // c == 0 and that byte is expected as %00.
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || std::string("-_.*@").find(static_cast<char>(c)) != std::string::npos;
    if (safe) {
      EXPECT_EQ(encoded, std::string(1, static_cast<char>(c)));
    } else if (c == ' ') {
      EXPECT_EQ(encoded, "+");
    } else {
      char expected[4];
      // Four bytes hold the percent sign, two digits and the NUL; c = 10 gives %0A.
      snprintf(expected, sizeof expected, "%%%02X", c);
      EXPECT_EQ(encoded, expected);
    }
  }
}

TEST(PercentDecode, DecodesPairsAndPlusSigns) {
  struct example { std::string text; std::string decoded; };
  // In "%%41" the first percent sign is followed by no hex digit, so it is kept and the scan moves
  // on by one, which lets the second one start the pair 41.
  const example cases[] = {
      {"a%41+b", "aA b"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%00x", "%00x"},
      {"100%", "100%"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%2f%2F", "//"},
      {"%4g", "%4g"},
      {"", ""},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text), c.decoded);
  }
}

TEST(PercentDecode, NeverReadsPastTheView) {
  // The view ends right after "%4"; the byte behind it must not be taken as
  // the second digit.
  const char text[] = "x%41";
  // With three characters in view the missing digit is replaced by a NUL, so the pair counts as 0
  // and the text stays. Reading on would have given "xA".
  EXPECT_EQ(percent_decode(std::string_view(text, 3)), "x%4");
  EXPECT_EQ(percent_decode(std::string_view(text, 2)), "x%");
}

TEST(HexDigits, ValuesOfDigitsAndPairs) {
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('A'), 10);
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('9'), 9);
  // A result of 0 also stands for the digit 0, which is why hex_pair_value asks is_hex_digit
  // first.
  EXPECT_EQ(hex_digit_value('g'), 0);
  EXPECT_EQ(hex_digit_value('\0'), 0);
  EXPECT_EQ(hex_pair_value("E9"), 0xE9);
  EXPECT_EQ(hex_pair_value("e9"), 0xE9);
  EXPECT_EQ(hex_pair_value("4"), 0);
  EXPECT_EQ(hex_pair_value("x4"), 0);
  EXPECT_EQ(hex_pair_value("4x"), 0);
  EXPECT_EQ(hex_pair_value(""), 0);
}

}  // namespace
}  // namespace mordane
