// tests/support/rules_support.h: what the unit tests of the rule-file formats
// share: a URL pattern as a test expects it, held against a parsed pattern and
// against a rule as its version stores it.
#pragma once
#include <gtest/gtest.h>

#include "rules/loaders.h"

namespace mordane::support {

struct expected_pattern {
  const char* line;
  const char* pattern_text;
  const char* domain_text;
  int port;
  const char* path;  // nullptr: no path
};

inline void expect_pattern(const url_pattern& got, const expected_pattern& want) {
  EXPECT_EQ(got.pattern_text, want.pattern_text);
  EXPECT_EQ(got.domain_text, want.domain_text);
  EXPECT_EQ(got.port_number, want.port);
  if (want.path == nullptr) {
    EXPECT_FALSE(got.path_text.has_value());
    EXPECT_FALSE(got.path_regex);
  } else {
    ASSERT_TRUE(got.path_text.has_value());
    EXPECT_EQ(*got.path_text, want.path);
    EXPECT_TRUE(got.path_regex);
  }
}

// A rule as its version stores it holds the same pattern as the parse of its text.
inline void expect_pattern(const rule_file& version, const stored_pattern& got,
                    const expected_pattern& want) {
  EXPECT_EQ(stored_text(version, got), want.pattern_text);
  EXPECT_EQ(stored_domain(version, got), want.domain_text);
  EXPECT_EQ(got.port_number, want.port);
  if (want.path == nullptr) {
    EXPECT_FALSE(stored_path(version, got).has_value());
  } else {
    ASSERT_TRUE(stored_path(version, got).has_value());
    EXPECT_EQ(*stored_path(version, got), want.path);
  }
  expect_pattern(unpack_pattern(version, got), want);
}

}  // namespace mordane::support
