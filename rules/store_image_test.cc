// rules/store_image_test.cc: a version written as an image by one process and
// rebuilt from it by another: the same rules, texts, listing and index.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rules/blocklist.h"
#include "rules/loaders.h"
#include "rules/store.h"

namespace mordane {
namespace {

// The image of version, as the memory file a child writes it to holds it.
std::string image_of(const rule_file& version) {
  const int fd = memfd_create("image-test", MFD_CLOEXEC);
  // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and so need a
  // void function.
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(write_version_image(fd, version));
  const off_t size = lseek(fd, 0, SEEK_END);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // pread names its own offset, so the file position that lseek left at the end does not matter.
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), size);
  close(fd);
  return bytes;
}

// The positions of the rules for_each_candidate hands over for host.
std::vector<std::uint32_t> candidates(const rule_file& version, const std::string& host) {
  std::vector<std::uint32_t> found;
  for_each_candidate(version, version.blocks, split_domain(host).domain_parts,
                     [&](const rule_candidate& c) {
                       // Answering true makes the walk go on within the group, so the result lists
                       // every candidate in the order handed over, and comparing two results
                       // compares that order too.
                       found.push_back(c.position);
                       return true;
                     });
  return found;
}

TEST(VersionImage, RebuiltVersionHoldsWhatTheOriginalHeld) {
  rule_file version;
  version.listing = "<h2>heading</h2>\n<pre>";
  // The lines mix the forms a blocklist can hold: a comment, a hosts line with two names, a rule
  // with an option, an exception, an element-hiding rule and a bare domain.
  const char* lines[] = {"# a list\n", "0.0.0.0 ads.example tracker.example\n",
                         "||cdn.example^$third-party\n", "@@||ok.cdn.example^\n",
                         "example.com##.ad\n", "plain.example\n"};
  for (const char* line : lines) add_blocklist_line(version, line);
  version.listing += "</pre>";
  // Indexed after the last line, so the image has no rules that came after the index.
  index_rules(version);

  // An image in memory need not be aligned: a mapping of it is.
  const std::string bytes = image_of(version);
  void* mapped = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  memcpy(mapped, bytes.data(), bytes.size());
  const std::shared_ptr<rule_file> copy = read_version_image(static_cast<const char*>(mapped), bytes.size());
  // The image goes away before anything is compared: whatever the copy needs must be its own by
  // now, or the checks below would read unmapped memory.
  munmap(mapped, bytes.size());
  ASSERT_NE(copy, nullptr);

  // Fatal, because the loop indexes copy->blocks by the original's count.
  ASSERT_EQ(copy->blocks.size(), version.blocks.size());
  for (std::size_t i = 0; i < version.blocks.size(); ++i) {
    SCOPED_TRACE(i);
    // Each pattern is resolved against the version it belongs to, so this compares the texts and
    // not where they are kept.
    EXPECT_EQ(stored_text(*copy, copy->blocks[i].pattern), stored_text(version, version.blocks[i].pattern));
    EXPECT_EQ(copy->blocks[i].denies, version.blocks[i].denies);
    EXPECT_EQ(copy->blocks[i].line, version.blocks[i].line);
  }
  EXPECT_EQ(copy->texts, version.texts);
  EXPECT_EQ(copy->listing, version.listing);
  EXPECT_EQ(copy->lines_read, version.lines_read);
  EXPECT_EQ(copy->counts.taken, version.counts.taken);
  EXPECT_EQ(copy->counts.exceptions, version.counts.exceptions);
  EXPECT_EQ(copy->counts.skipped, version.counts.skipped);
  // The hosts cover a listed name, a name below a listed one, one that both cdn.example and its
  // exception cover, a bare domain, and one that no line names.
  for (const std::string host : {"ads.example", "www.tracker.example", "ok.cdn.example", "plain.example",
                                 "other.example"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(candidates(*copy, host), candidates(version, host));
  }
  // Two empty lists would also compare equal above; this shows that the rebuilt index does find
  // rules.
  EXPECT_FALSE(candidates(*copy, "ok.cdn.example").empty());
}

TEST(VersionImage, ReadingFromItsFileGivesTheFilesPagesBack) {
  rule_file version;
  // The names are 13 to 17 characters long, so together they come to at least 260000 characters: a
  // file of many pages, whose shrinking shows clearly in the block count.
  for (int i = 0; i < 20000; ++i)
    add_blocklist_line(version, "0.0.0.0 host" + std::to_string(i) + ".example\n");
  index_rules(version);
  const int fd = memfd_create("image-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_version_image(fd, version));
  struct stat before;
  ASSERT_EQ(fstat(fd, &before), 0);
  const std::size_t size = static_cast<std::size_t>(before.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // The descriptor is the extra argument the other tests leave out; with it the reader can release
  // the file's pages. The comparisons below show that the contents were taken over all the same.
  const std::shared_ptr<rule_file> copy = read_version_image(static_cast<const char*>(mapped), size, fd);
  munmap(mapped, size);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->texts, version.texts);
  EXPECT_EQ(copy->listing, version.listing);
  EXPECT_EQ(copy->blocks.size(), version.blocks.size());
  struct stat after;
  ASSERT_EQ(fstat(fd, &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  // st_size is the file's length and st_blocks the storage it really occupies. The length stays
  // while the storage falls: from 800 blocks, fewer than 200 may remain.
  EXPECT_LT(after.st_blocks, before.st_blocks / 4);
  close(fd);
}

TEST(VersionImage, PartOfAnImageOrAnotherFileIsRefused) {
  rule_file version;
  for (int i = 0; i < 100; ++i) add_blocklist_line(version, "0.0.0.0 a" + std::to_string(i) + ".example\n");
  index_rules(version);
  const std::string bytes = image_of(version);
  // std::string's buffer is aligned for the records in these small images.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{8}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    // A successful call does not clear errno, so an EINVAL left by the previous cut could
    // otherwise pass for this one's.
    errno = 0;
    EXPECT_EQ(read_version_image(bytes.data(), cut), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  std::string other = bytes;
  // One flipped bit in the first byte, with the length unchanged, so that the refusal cannot come
  // from the size.
  other[0] ^= 1;
  EXPECT_EQ(read_version_image(other.data(), other.size()), nullptr);
  // The untouched bytes are accepted from the same kind of buffer, so the refusals above come from
  // the cuts and the changed byte.
  EXPECT_NE(read_version_image(bytes.data(), bytes.size()), nullptr);
}

TEST(VersionImage, VersionWithRoutesHasNone) {
  rule_file version;
  // A forward line gives the version a route besides its rule, and a version with routes cannot be
  // written as an image.
  add_forward_line(version, ". parent.example:3128 . .\n");
  index_rules(version);
  const int fd = memfd_create("image-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_FALSE(write_version_image(fd, version));
  EXPECT_EQ(errno, EINVAL);
  close(fd);
}

}  // namespace
}  // namespace mordane
