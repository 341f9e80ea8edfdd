// tests/support/rules_support.h: what the unit tests of the rules and the
// filters share: versions built from lines, requests from their lines, fresh
// process-wide state, and a URL pattern as a test expects it, held against a
// parsed pattern and against a rule as its version stores it.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "http/parsers.h"
#include "rules/loaders.h"
#include "rules/status.h"

namespace mordane::support {

using add_line_fn = line_outcome (*)(rule_file&, std::string_view);

// A version built from lines as its loader would read them, in file order.
inline std::shared_ptr<const rule_file> rules_from(add_line_fn add, std::initializer_list<const char*> lines) {
  auto version = std::make_shared<rule_file>();
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(add(*version, std::string(line) + "\n"), line_outcome::added);
  }
  return version;
}

inline request_info request(const std::string& line) {
  request_info req;
  parse_request_line(line, req);
  EXPECT_TRUE(req.full_line.has_value()) << line;
  return req;
}

inline request_info get(const std::string& url) { return request("GET " + url + " HTTP/1.0"); }

// Default settings, no loaders or versions, empty status-page texts and
// connection list, the plain build's label and variant.
inline void reset_state() {
  settings = proxy_settings{};
  reset_loaders();
  proxy_args = {};
  conn_list.clear();
  program_label = "mordane";
  active_variant = plain_build;
}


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
