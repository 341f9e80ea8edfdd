// rules/store.h: where the rules of a loaded version live: pages shared with
// the child processes, one arena per version, the rule records, the version
// record, its index of rules by domain parts and the one walk over it.
#pragma once
#include <regex.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/records.h"

namespace mordane {

// The rules of a loaded version live in pages shared with the child processes,
// not in the listener's own heap: fork copies the page tables of private memory
// (its cost grows with every megabyte of rules) but not those of a shared
// mapping, so a listener holding large rule files forks as fast as one holding
// none. The children only read these pages.
void* rule_pages_allocate(std::size_t bytes);  // out of memory ends like operator new
void rule_pages_free(void* pages, std::size_t bytes);

// One mapping that holds the storage of a version once it is read: every
// mapping is one more area for fork to copy, so a loaded version keeps one.
// What is placed in it is given back with the whole mapping.
struct rule_arena {
  char* base = nullptr;
  std::size_t size = 0;
  std::size_t used = 0;
  explicit rule_arena(std::size_t bytes);
  ~rule_arena();
  rule_arena(const rule_arena&) = delete;
  rule_arena& operator=(const rule_arena&) = delete;
  // bytes from the arena, or nullptr when they do not fit.
  void* take(std::size_t bytes, std::size_t alignment);
  bool holds(const void* p) const {
    return static_cast<const char*>(p) >= base && static_cast<const char*>(p) < base + size;
  }
};

// Places a container in rule pages: in its arena when it has one and there
// is room, else in a mapping of its own.
template <typename T>
struct rule_allocator {
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;
  rule_arena* arena = nullptr;
  rule_allocator() = default;
  explicit rule_allocator(rule_arena* into) : arena(into) {}
  template <typename U>
  rule_allocator(const rule_allocator<U>& other) : arena(other.arena) {}
  T* allocate(std::size_t n) {
    void* p = arena ? arena->take(n * sizeof(T), alignof(T)) : nullptr;
    return static_cast<T*>(p ? p : rule_pages_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (!arena || !arena->holds(p)) rule_pages_free(p, n * sizeof(T));
  }
  friend bool operator==(const rule_allocator& a, const rule_allocator& b) {
    return a.arena == b.arena;
  }
};
template <typename T>
using rule_vector = std::vector<T, rule_allocator<T>>;
using rule_text = std::basic_string<char, std::char_traits<char>, rule_allocator<char>>;

// A url_pattern as a rule list keeps it: its text sits in the version's texts
// and everything else is an offset into it. The domain is the start of the
// text; its parts are found, and lower-cased, when a request is compared.
struct stored_pattern {
  std::uint32_t text_at = 0;     // pattern_text: texts[text_at, text_at + text_len)
  std::uint32_t text_len = 0;
  std::uint32_t domain_len = 0;  // domain_text: the first domain_len bytes of the text
  std::uint32_t path_at = 0;     // path_text from here to the end; text_len: no path
  std::int32_t port_number = 0;  // 0: any port
  // The path's slot among the version's compiled expressions; -1 when there
  // is no path or the path holds no expression operator, and is compared as
  // plain text (case-insensitive, anchored at the start of the request path).
  std::int32_t expression = -1;
};


// ---- rule records ------------------------------------------------------------
// Each rule keeps the number of the line it was read from (the first line
// of the file is 1), so that a decision can name the line that made it.
struct block_rule {
  stored_pattern pattern;
  int denies = 0;  // 1 blocks, 0 is an exception ("~")
  std::uint32_t line = 0;
};
struct cookie_rule {
  stored_pattern pattern;
  int send_ok = 0;    // the browser's cookies may go to the site
  int accept_ok = 0;  // the site's Set-Cookie lines may reach the browser
  std::uint32_t line = 0;
};
struct trust_rule {
  stored_pattern pattern;
  int denies = 0;  // 1 untrusted, 0 trusted ("~" or "+")
  std::uint32_t line = 0;
};
struct forward_rule {
  stored_pattern pattern;
  std::uint32_t route = 0;  // position in the version's routes
  std::uint32_t line = 0;
};
struct acl_address {
  net_address ip_address;  // an IPv4 address in its mapped form; bits outside net_mask clear
  net_address net_mask;    // all clear: any address of either family
  int port_number = 0;     // 0: any port
};
struct acl_entry {
  acl_address source;
  acl_address destination;  // all zero: any server, any port
  std::int16_t action = 0;  // 1 permit, 2 deny
  std::uint32_t line = 0;   // of the aclfile, the first line being 1
};

// Where a decision finds the rules that can match a host. A rule whose domain
// parts, from the right, hold no "*" can only match a host that ends in the
// same parts, so it is filed under those parts (up to its rightmost "*"
// part); the rules without domain parts or with a "*" in their last part are
// kept aside and looked at for every host. Each group lists rule positions in
// file order.
struct index_slot {
  std::uint64_t key = 0;    // hash of the parts, read from the right
  std::uint32_t first = 0;  // the group in members
  std::uint32_t count = 0;  // 0: an empty slot
};
enum class rule_kind { none, blocks, cookies, trusts, forwards };
struct rule_index {
  rule_kind list = rule_kind::none;  // the rule vector indexed
  rule_vector<std::uint32_t> members;
  rule_vector<index_slot> slots;  // open addressing; a power of two long, or empty
  std::uint32_t aside_first = 0;  // the aside group in members
  std::uint32_t aside_count = 0;
  std::uint32_t covered = 0;      // rules [0, covered) are indexed; later ones are not
  // A copy of the aside group's patterns, in the group's order, their
  // text_at pointing into aside_texts. Every request reads them all: side by
  // side they fill a few pages instead of one page of rules and one of texts
  // each, pages a child must fault in before it can answer.
  rule_vector<stored_pattern> aside_patterns;
  rule_text aside_texts;
};

// One loaded version of one rule file. The rules are held in file order; a
// decision takes the matching rule nearest the end of the file. Only the
// vector of the file's kind is used.
struct rule_file {
  std::unique_ptr<rule_arena> arena;  // first, so it outlives what it holds
  rule_vector<block_rule> blocks;
  rule_vector<cookie_rule> cookies;
  rule_vector<trust_rule> trusts;
  std::vector<std::size_t> trusted_referrers;  // positions in trusts of the "+" lines, file order
  rule_vector<forward_rule> forwards;
  std::vector<gateway_proto> routes;  // the distinct routes of the forward rules
  std::vector<acl_entry> acls;
  rule_text texts;    // the pattern texts, each followed by a NUL
  rule_text listing;  // HTML listing for the status page; empty for the aclfile
  std::uint32_t lines_read = 0;       // lines handed to the line handler so far
  bool line_continues = false;        // the last piece read goes on in the next
  std::int32_t expression_count = 0;  // paths that need the expression library
  rule_index index;                   // see index_rules
  // What the lines of a blocklist gave; a blocklist keeps its domains as
  // block rules (exceptions with denies 0).
  struct list_counts {
    std::size_t taken = 0;       // domains, exceptions included
    std::size_t exceptions = 0;  // "@@||DOMAIN^" domains
    std::size_t skipped = 0;     // lines of no form the blocklist knows
    bool in_long_line = false;   // the pieces of a line too long for one read
  } counts;
  // Compiled on first use by the process that compares a request with the
  // path, so the listener holds none of them.
  mutable std::vector<compiled_regex> expressions;
};


// A new, empty version. Its record and use count take one of a few slots of
// a page of their own (see store.cc), else the heap.
std::shared_ptr<rule_file> new_rule_file();

// Views of a stored pattern's texts, valid while the version lives.
std::string_view stored_text(const rule_file& version, const stored_pattern& pattern);
std::string_view stored_domain(const rule_file& version, const stored_pattern& pattern);
std::optional<std::string_view> stored_path(const rule_file& version,
                                            const stored_pattern& pattern);

// The parts of a domain as written, right to left and not lower-cased,
// handed to visit until it returns false: the parts split_domain cuts.
template <typename Visit>
void parts_from_right(std::string_view domain, Visit visit) {
  std::size_t end = domain.size();
  while (end > 0) {
    if (domain[end - 1] == '.') {
      --end;
      continue;
    }
    std::size_t start = end;
    while (start > 0 && domain[start - 1] != '.') --start;
    if (!visit(domain.substr(start, end - start))) return;
    end = start;
  }
}

// The characters a POSIX extended expression reads as operators.
inline constexpr std::string_view expression_operators = ".[]()*+?{}|^$\\";

// The POSIX expression "^(" + path + ")" (extended, ignoring case, no
// sub-matches), or nullptr. With report, a path that does not compile gets
// "%s: error compiling %s: %s\n" (pattern_text) on log_stream.
compiled_regex compile_path(std::string_view path, std::string_view pattern_text, bool report);
// The compiled "^(" + path + ")" of a pattern whose expression is not -1,
// compiled in this process on first use; nullptr when memory runs out.
const regex_t* path_expression(const rule_file& version, const stored_pattern& pattern);

// Files the rules read so far under their domain parts and moves the
// storage into one arena that fits it exactly. The loaders call it once a file has been read; rules
// added afterwards are still found, by a plain walk. Only the first kind of
// rule list that holds rules (blocks, cookies, trusts, forwards) is indexed.
void index_rules(rule_file& version);
// A version handed from the process that read it to another one: its
// storage as one image of bytes, written to a descriptor and read back from a
// mapping of what was written. Only a version of rule vectors and texts has
// an image (no routes, referrers, access list): a blocklist's, a blockfile's.
// Writes the image of version, which index_rules has indexed; false with
// errno set when it has none (EINVAL) or the write fails.
bool write_version_image(int fd, const rule_file& version);
// The version whose image is bytes (size long), rebuilt in this process's
// rule pages, or nullptr (errno EINVAL) when they are not a whole image.
// With image_fd, the file mapped at bytes, the pages of each part copied are
// given back at once (a hole punched in it), so that the image and the
// version are not held whole at the same time.
std::shared_ptr<rule_file> read_version_image(const char* bytes, std::size_t size,
                                              int image_fd = -1);

// The index of the kind's rules when index_rules filed them, else nullptr.
const rule_index* index_of(const rule_file& version, rule_kind kind);
// Adds one domain part to the hash of the parts to its right (start: 0).
// Letters A to Z count as lower case, as split_domain folds them.
std::uint64_t index_key(std::uint64_t key, std::string_view part);
// The group filed under key, or nullptr.
const index_slot* find_index_group(const rule_index& index, std::uint64_t key);

// A rule that may match a host, as for_each_candidate hands it over: its
// position in the rule vector, and its pattern with the text the pattern's
// offsets count in. For a rule kept aside both are the copy the index keeps
// (rule_index); a compiled path still comes from the rule's own pattern.
struct rule_candidate {
  std::uint32_t position = 0;
  const stored_pattern* pattern = nullptr;
  std::string_view text;
};

// The kind of rule list a rule vector of Rule is.
template <typename Rule>
inline constexpr rule_kind kind_of_rules = rule_kind::none;
template <>
inline constexpr rule_kind kind_of_rules<block_rule> = rule_kind::blocks;
template <>
inline constexpr rule_kind kind_of_rules<cookie_rule> = rule_kind::cookies;
template <>
inline constexpr rule_kind kind_of_rules<trust_rule> = rule_kind::trusts;
template <>
inline constexpr rule_kind kind_of_rules<forward_rule> = rule_kind::forwards;

// The one walk over the index: hands visit every rule of rules (a rule
// vector of version) that may match a host of host_parts (split_domain's
// parts, left to right), group by group and newest first in each group:
// the rules added after the index (every rule, when the list has none),
// the rules kept aside, then the group of each run of the host's parts from
// its right end. A rule left out cannot match the host. visit(candidate)
// returns false to pass over the rest of its group, which is older.
template <typename Rule, typename Visit>
void for_each_candidate(const rule_file& version, const rule_vector<Rule>& rules,
                        const std::vector<std::string>& host_parts, Visit visit) {
  const rule_index* index = index_of(version, kind_of_rules<Rule>);
  const std::size_t covered = index ? std::min<std::size_t>(index->covered, rules.size()) : 0;
  auto own = [&](std::uint32_t at) {
    return rule_candidate{.position = at, .pattern = &rules[at].pattern,
                          .text = stored_text(version, rules[at].pattern)};
  };
  for (std::size_t i = rules.size(); i > covered; --i)
    if (!visit(own(static_cast<std::uint32_t>(i - 1)))) break;
  if (!index) return;
  // The aside group is read from its copy, which lies on fewer pages.
  for (std::uint32_t k = index->aside_count; k > 0; --k) {
    const std::uint32_t at = index->members[index->aside_first + k - 1];
    if (at >= rules.size()) continue;
    const stored_pattern& copy = index->aside_patterns[k - 1];
    const rule_candidate candidate = {
        .position = at, .pattern = &copy,
        .text = std::string_view(index->aside_texts).substr(copy.text_at, copy.text_len)};
    if (!visit(candidate)) break;
  }
  if (index->slots.empty()) return;
  std::uint64_t run = 0;
  for (std::size_t j = host_parts.size(); j > 0; --j) {
    run = index_key(run, host_parts[j - 1]);
    const index_slot* group = find_index_group(*index, run);
    if (group == nullptr) continue;
    for (std::uint32_t k = group->count; k > 0; --k) {
      const std::uint32_t at = index->members[group->first + k - 1];
      if (at >= rules.size()) continue;
      if (!visit(own(at))) break;
    }
  }
}

}  // namespace mordane
