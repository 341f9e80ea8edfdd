// fuzz/version_image_fuzz.cc: the images in which a loader process hands a
// version it read to the listener.
// Properties: any bytes either are refused or give a version whose every
// rule, text and index group can be walked; the input read as blocklist
// lines gives a version whose image is rebuilt with the same rules, texts,
// listing and answers for the hosts it names.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rules/blocklist.h"
#include "rules/loaders.h"
#include "rules/store.h"

using mordane_fuzz::require;
using namespace mordane;

namespace {

// The positions for_each_candidate hands over for host.
std::vector<std::uint32_t> candidates(const rule_file& version, std::string_view host) {
  std::vector<std::uint32_t> found;
  for_each_candidate(version, version.blocks, split_domain(host).domain_parts,
                     [&](const rule_candidate& c) {
                       require(c.position < version.blocks.size());
                       require(c.text.size() == c.pattern->text_len);
                       found.push_back(c.position);
                       return true;
                     });
  return found;
}

// Walks everything a decision or the status page may read of version.
void walk(const rule_file& version) {
  std::size_t asked = 0;
  for (const block_rule& rule : version.blocks) {
    const std::string_view domain = stored_domain(version, rule.pattern);
    stored_path(version, rule.pattern);
    if (asked++ < 16) candidates(version, domain);
  }
  candidates(version, "www.example.com");
  listed_line(version, 1);
}

// Room for size bytes, aligned as the records of an image are in a mapping.
using aligned_bytes = std::vector<std::max_align_t>;
aligned_bytes room_for(std::size_t size) {
  return aligned_bytes(size / sizeof(std::max_align_t) + 1);
}
char* bytes_of(aligned_bytes& room) { return reinterpret_cast<char*>(room.data()); }

// The image of version, as the loader writes it.
aligned_bytes image_of(const rule_file& version, std::size_t* size) {
  const int fd = memfd_create("fuzz-image", MFD_CLOEXEC);
  require(fd >= 0);
  require(write_version_image(fd, version));
  *size = static_cast<std::size_t>(lseek(fd, 0, SEEK_END));
  aligned_bytes room = room_for(*size);
  require(pread(fd, bytes_of(room), *size, 0) == static_cast<ssize_t>(*size));
  close(fd);
  return room;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log_stream = mordane_fuzz::discard_stream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Any bytes, aligned as a mapped image is.
  aligned_bytes raw = room_for(size);
  if (size > 0) memcpy(bytes_of(raw), data, size);
  if (const std::shared_ptr<rule_file> version = read_version_image(bytes_of(raw), size))
    walk(*version);

  // The input as a blocklist, through its image and back.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  rule_file version;
  for (const std::string_view piece : mordane_fuzz::read_like_fgets(input, line_buffer_size))
    add_blocklist_line(version, piece);
  index_rules(version);
  std::size_t image_size = 0;
  aligned_bytes image = image_of(version, &image_size);
  const std::shared_ptr<rule_file> copy = read_version_image(bytes_of(image), image_size);
  require(copy != nullptr);
  require(copy->texts == version.texts && copy->listing == version.listing);
  require(copy->blocks.size() == version.blocks.size());
  require(copy->counts.taken == version.counts.taken);
  for (std::size_t i = 0; i < version.blocks.size() && i < 16; ++i) {
    const std::string domain(stored_domain(version, version.blocks[i].pattern));
    require(candidates(*copy, domain) == candidates(version, domain));
  }
  walk(*copy);
  return 0;
}
