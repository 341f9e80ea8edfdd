// http/ssplit_test.cc: the field splitter.
#include "http/ssplit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mordane {
namespace {

// Checks ssplit on its field contents, its two skip flags, its capacity limit and where its views
// point. One table test runs each text with its own delimiters and flags, and the tests after it
// cover what a table of expected strings cannot show. This helper copies the views into strings,
// because a vector of views does not compare with a vector of strings.
std::vector<std::string> as_strings(const std::vector<std::string_view>& fields) {
  return {fields.begin(), fields.end()};
}

TEST(Ssplit, SplitsTheCallersTexts) {
  struct example {
    // Owned text, so a row can hold a NUL byte and the views stay valid while the row is checked.
    std::string text;
    const char* delimiters;
    bool skip_empty;
    bool skip_leading;
    std::vector<std::string> fields;
  };
  // The end of the text closes a field too: "a:" gives "a" and "", and three skipped blanks still
  // leave one empty field unless skip_empty drops it. LF ends the text even when it is itself a
  // delimiter, so "a\nb" gives only "a".
  const example cases[] = {
      {" GET  /x HTTP/1.0", " \r\n", true, true, {"GET", "/x", "HTTP/1.0"}},
      {"GET /x HTTP/1.0\r", " \r\n", true, true, {"GET", "/x", "HTTP/1.0"}},
      {"a::b", ":", true, true, {"a", "b"}},
      {"a::b", ":", false, false, {"a", "", "b"}},
      {"?a+b+c", "?+", false, false, {"", "a", "b", "c"}},
      {"a:", ":", false, false, {"a", ""}},
      {"::a", ":", false, true, {"a"}},
      {"::a", ":", false, false, {"", "", "a"}},
      {"a b\nc d", " ", true, true, {"a", "b"}},
      {"a\nb", "\n", false, false, {"a"}},
      {"a\tb c", nullptr, true, true, {"a", "b", "c"}},
      {"www.example.test", ".", true, true, {"www", "example", "test"}},
      {"", ":", false, false, {""}},
      {"", ":", true, true, {}},
      {"   ", " ", false, true, {""}},
      {std::string("a b\0c d", 7), " ", true, true, {"a", "b"}},
  };
  for (const example& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string_view> fields;
    // Capacity 10 is above the largest row's four fields, so no row can fail for lack of room.
    const int count = ssplit(c.text, c.delimiters, &fields, 10, c.skip_empty, c.skip_leading);
    EXPECT_EQ(count, static_cast<int>(c.fields.size()));
    EXPECT_EQ(as_strings(fields), c.fields);
  }
}

TEST(Ssplit, FieldsPointIntoTheText) {
  const std::string text = "host:8080";
  std::vector<std::string_view> fields;
  ASSERT_EQ(ssplit(text, ":", &fields, 10, true, true), 2);
  EXPECT_EQ(fields[0].data(), text.data());
  // Offset 5 is just past "host:".
  EXPECT_EQ(fields[1].data(), text.data() + 5);
  EXPECT_EQ(text, "host:8080");
}

TEST(Ssplit, HonoursTheCapacity) {
  std::vector<std::string_view> fields;
  EXPECT_EQ(ssplit("a b c", " ", &fields, 2, true, true), -1);
  EXPECT_TRUE(fields.empty());
  EXPECT_EQ(ssplit("a b", " ", &fields, 2, true, true), 2);
  // Skipped empty fields do not count against the capacity.
  EXPECT_EQ(ssplit("a     b", " ", &fields, 2, true, true), 2);
  // Five blanks make four empty fields between a and b, six in all against a capacity of 2.
  EXPECT_EQ(ssplit("a     b", " ", &fields, 2, false, true), -1);
  EXPECT_EQ(ssplit("x", " ", &fields, 0, true, true), -1);
  // With no surviving field, even capacity 0 is enough.
  EXPECT_EQ(ssplit("", " ", &fields, 0, true, true), 0);
}

TEST(Ssplit, ManyFieldsNeedNoFixedLimit) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "x.";
  std::vector<std::string_view> fields;
  EXPECT_EQ(ssplit(text, ".", &fields, 5120, true, true), 3000);
  // The last dot ends field 3000 and leaves an empty one after it.
  EXPECT_EQ(ssplit(text, ".", &fields, 5120, false, false), 3001);
  EXPECT_EQ(ssplit(text, ".", &fields, 2999, true, true), -1);
}

TEST(Ssplit, ReplacesEarlierResults) {
  std::vector<std::string_view> fields = {"stale"};
  EXPECT_EQ(ssplit("a", " ", &fields, 10, true, true), 1);
  EXPECT_EQ(as_strings(fields), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace mordane
