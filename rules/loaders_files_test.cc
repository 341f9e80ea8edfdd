// rules/loaders_files_test.cc: how a rule file is read: through one descriptor,
// whole and as one version, within the bound of its kind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "rules/blocklist.h"
#include "rules/loaders.h"
#include "tests/support/captured_log.h"
#include "tests/support/support.h"

namespace mordane {
namespace {

// What the line handler of these tests does besides taking the line as a
// blockfile line: a change made to the file while it is being read.
std::function<void()> while_reading;

line_outcome add_line_and_meddle(rule_file& version, std::string_view line) {
  if (while_reading) std::exchange(while_reading, nullptr)();
  return add_block_line(version, line);
}

// Lines of one version: "a1.invalid" ... under a prefix, enough of them that
// the reader's buffer holds only the first ones when the handler runs.
std::string lines_of(const std::string& prefix, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += prefix + std::to_string(i) + ".invalid\n";
  return text;
}

class ReadRuleFile : public ::testing::Test {
 protected:
  void TearDown() override { while_reading = nullptr; }
  int read(std::size_t most_bytes, rule_file& version) {
    struct stat status;
    return read_rule_file(path, most_bytes, add_line_and_meddle, version, &status);
  }
  support::temp_dir dir;
  const std::string path = dir.file("rules");
};

TEST_F(ReadRuleFile, FileWrittenInPlaceWhileReadFailsInsteadOfMixingVersions) {
  const std::string old_lines = lines_of("old", 2000);
  ASSERT_TRUE(support::write_file(path, old_lines));
  // Rewritten in place as the first line is taken: what is read after the
  // buffer's first fill comes from the new contents.
  while_reading = [&] { ASSERT_TRUE(support::write_file(path, lines_of("new-", 3000))); };
  rule_file version;
  errno = 0;
  EXPECT_EQ(read(0, version), -1);
  EXPECT_EQ(errno, error_changed_while_read);
  EXPECT_EQ(errno_text(errno), "changed while it was read");
}

TEST_F(ReadRuleFile, FileMovedIntoPlaceWhileReadLeavesTheOldOneReadWhole) {
  ASSERT_TRUE(support::write_file(path, lines_of("old", 2000)));
  ASSERT_TRUE(support::write_file(path + ".new", lines_of("new", 10)));
  while_reading = [&] { ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0); };
  rule_file version;
  ASSERT_EQ(read(0, version), 0);
  EXPECT_EQ(version.blocks.size(), 2000u);
  EXPECT_EQ(version.lines_read, 2000u);
  EXPECT_NE(version.listing.find("old1999.invalid"), std::string::npos);
  EXPECT_EQ(version.listing.find("new"), std::string::npos);
}

TEST_F(ReadRuleFile, FileOverItsBoundIsNotRead) {
  const std::string text = lines_of("a", 10);
  ASSERT_TRUE(support::write_file(path, text));
  rule_file version;
  errno = 0;
  EXPECT_EQ(read(text.size() - 1, version), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(version.lines_read, 0u);
  rule_file exactly;
  EXPECT_EQ(read(text.size(), exactly), 0);
  EXPECT_EQ(exactly.blocks.size(), 10u);
}

TEST_F(ReadRuleFile, FileThatGrowsPastItsBoundWhileReadStopsThere) {
  const std::string text = lines_of("a", 10);
  ASSERT_TRUE(support::write_file(path, text));
  while_reading = [&] {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string more = lines_of("more", 100000);
    ASSERT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    close(fd);
  };
  rule_file version;
  errno = 0;
  EXPECT_EQ(read(64 * 1024, version), -1);
  EXPECT_EQ(errno, EFBIG);
  // It stopped near the bound, not at the end of what was written.
  EXPECT_LT(version.lines_read, 10000u);
}

using support::captured_log;

TEST(BlocklistLoader, ListOverTheBoundFailsNamingTheBound) {
  settings = proxy_settings{};
  reset_loaders();
  program_label = "mordane";
  support::temp_dir dir;
  const std::string list = dir.file("hosts");
  ASSERT_TRUE(support::write_file(list, "0.0.0.0 ads.invalid\n"));
  text_list_append(settings.blocklist_names, list);
  captured_log log;
  conn_state first;
  ASSERT_EQ(blocklist_loader(&first), 0);
  ASSERT_EQ(first.block_lists.size(), 1u);
  const std::shared_ptr<const rule_file> loaded = first.block_lists[0];
  // A file one byte over the bound (sparse: nothing of it is written).
  ASSERT_EQ(truncate(list.c_str(), static_cast<off_t>(blocklist_most_bytes) + 1), 0);
  conn_state next;
  EXPECT_EQ(blocklist_loader(&next), 0);
  EXPECT_EQ(next.block_lists[0], loaded);
  EXPECT_EQ(log.text().substr(log.text().find("\n") + 1),
            "mordane: can't load blocklist '" + list +
                "': larger than 64 MiB, the most a blocklist may hold\n"
                "mordane: the blocklist '" + list + "' loaded before stays in force\n");
  // At start-up the same list ends the load.
  reset_loaders();
  EXPECT_EQ(blocklist_loader(nullptr), -1);
  reset_loaders();
  settings = proxy_settings{};
}

}  // namespace
}  // namespace mordane
