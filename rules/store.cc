// rules/store.cc: rule pages, the arena of a version, the version pool, the
// views of stored patterns, their compiled paths, and the index of a version's
// rules by domain parts.
#include "rules/store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "http/parsers.h"

namespace mordane {

// ---- rule pages and arenas ------------------------------------------------------

namespace {
pid_t rule_pages_owner = 0;  // the process that maps rule pages: the listener
}  // namespace

void* rule_pages_allocate(std::size_t bytes) {
  rule_pages_owner = getpid();
  for (;;) {
    void* pages = mmap(nullptr, std::max<std::size_t>(bytes, 1), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (pages != MAP_FAILED) return pages;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void rule_pages_free(void* pages, std::size_t bytes) {
  // A child ends with its copy of every version still mapped; unmapping
  // them one by one on its way out would only walk their page tables
  // before the system drops them all at once. Pages are therefore handed
  // back only by the process that mapped them.
  if (pages == nullptr || getpid() != rule_pages_owner) return;
  munmap(pages, std::max<std::size_t>(bytes, 1));
}

rule_arena::rule_arena(std::size_t bytes) : size(bytes) {
  if (size > 0) base = static_cast<char*>(rule_pages_allocate(size));
}

rule_arena::~rule_arena() { rule_pages_free(base, size); }

void* rule_arena::take(std::size_t bytes, std::size_t alignment) {
  const std::size_t at = (used + alignment - 1) / alignment * alignment;
  if (base == nullptr || at > size || bytes > size - at) return nullptr;
  used = at + bytes;
  return base + at;
}

// ---- the version pool -----------------------------------------------------------

namespace {

// The versions' records and their use counts share one page of their own:
// every accepted connection takes a reference to each version in force and
// the next turn of the accept loop drops it, and after a fork every page the
// listener writes to is copied first. Records that do not fit go to the heap.
constexpr std::size_t version_slot_bytes = 1024;
constexpr std::size_t version_slot_count = 4;
struct version_pool {
  alignas(4096) unsigned char slots[version_slot_count][version_slot_bytes];
  bool used[version_slot_count] = {};
};
version_pool versions;

template <typename T>
struct version_allocator {
  using value_type = T;
  version_allocator() = default;
  template <typename U>
  version_allocator(const version_allocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n == 1 && sizeof(T) <= version_slot_bytes && alignof(T) <= 64)
      for (std::size_t i = 0; i < version_slot_count; ++i)
        if (!versions.used[i]) {
          versions.used[i] = true;
          return reinterpret_cast<T*>(versions.slots[i]);
        }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) {
    for (std::size_t i = 0; i < version_slot_count; ++i)
      if (reinterpret_cast<unsigned char*>(p) == versions.slots[i]) {
        versions.used[i] = false;
        return;
      }
    ::operator delete(p);
  }
  friend bool operator==(const version_allocator&, const version_allocator&) { return true; }
};

}  // namespace

std::shared_ptr<rule_file> new_rule_file() {
  return std::allocate_shared<rule_file>(version_allocator<rule_file>());
}

// ---- stored patterns ------------------------------------------------------------

std::string_view stored_text(const rule_file& version, const stored_pattern& pattern) {
  return std::string_view(version.texts).substr(pattern.text_at, pattern.text_len);
}

std::string_view stored_domain(const rule_file& version, const stored_pattern& pattern) {
  return stored_text(version, pattern).substr(0, pattern.domain_len);
}

std::optional<std::string_view> stored_path(const rule_file& version,
                                            const stored_pattern& pattern) {
  if (pattern.path_at >= pattern.text_len) return std::nullopt;
  return stored_text(version, pattern).substr(pattern.path_at);
}

compiled_regex compile_path(std::string_view path, std::string_view pattern_text, bool report) {
  const std::string expression = "^(" + std::string(path) + ")";
  auto* re = new regex_t;
  const int code = regcomp(re, expression.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB);
  if (code != 0) {
    if (report) {
      std::string message(regerror(code, re, nullptr, 0), '\0');
      regerror(code, re, message.data(), message.size());
      message.resize(strlen(message.c_str()));
      const std::string shown(pattern_text);
      log_printf("%s: error compiling %s: %s\n", program_label.c_str(), shown.c_str(),
                 message.c_str());
    }
    delete re;  // a failed compile holds nothing to regfree
    return nullptr;
  }
  return compiled_regex(re);
}

const regex_t* path_expression(const rule_file& version, const stored_pattern& pattern) {
  if (pattern.expression < 0 || pattern.expression >= version.expression_count) return nullptr;
  if (version.expressions.size() < static_cast<std::size_t>(version.expression_count))
    version.expressions.resize(static_cast<std::size_t>(version.expression_count));
  compiled_regex& slot = version.expressions[static_cast<std::size_t>(pattern.expression)];
  if (!slot) {
    const std::optional<std::string_view> path = stored_path(version, pattern);
    if (path) slot = compile_path(*path, stored_text(version, pattern), false);
  }
  return slot.get();
}

// ---- the index --------------------------------------------------------------------

namespace {

// The slot of key in a table of mask + 1 slots: the hash's bits mixed once
// more, so keys that differ only in their low bits spread.
std::size_t slot_of(std::uint64_t key, std::size_t mask) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return static_cast<std::size_t>(key) & mask;
}

// The room a container takes in an arena, alignment included; 0 when it
// needs none (empty, or a text short enough to live inside its string).
constexpr std::size_t arena_alignment = 16;
constexpr std::size_t aligned(std::size_t bytes) {
  return (bytes + arena_alignment - 1) / arena_alignment * arena_alignment;
}
template <typename T>
std::size_t arena_bytes(const rule_vector<T>& items) {
  return aligned(items.size() * sizeof(T));
}
std::size_t arena_bytes(const rule_text& text) {
  const std::size_t held_inside = rule_text().capacity();
  return text.size() <= held_inside ? 0 : aligned(text.size() + 1);
}

// Rebuilds a container inside arena with exactly its contents.
template <typename T>
void move_into(rule_arena* arena, rule_vector<T>& items) {
  if (items.empty()) {
    items = rule_vector<T>();
    return;
  }
  rule_vector<T> moved{rule_allocator<T>(arena)};
  moved.reserve(items.size());
  moved.assign(items.begin(), items.end());
  items = std::move(moved);
}
void move_into(rule_arena* arena, rule_text& text) {
  rule_text moved{rule_allocator<char>(arena)};
  moved.reserve(text.size());
  moved.assign(text);
  text = std::move(moved);
}

// The positions of rules, each under the hash of its domain parts up to its
// rightmost "*" part and sorted by it, or aside when that leaves no part.
template <typename Rule>
void key_rules(const rule_file& version, const rule_vector<Rule>& rules,
               std::vector<std::pair<std::uint64_t, std::uint32_t>>* keyed,
               std::vector<std::uint32_t>* aside) {
  keyed->reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::uint64_t key = 0;
    int parts = 0;
    // A "*" part matches hosts whose part only begins like it: the key
    // stops at the parts to its right.
    parts_from_right(stored_domain(version, rules[i].pattern), [&](std::string_view part) {
      if (part.find('*') != std::string_view::npos) return false;
      key = index_key(key, part);
      ++parts;
      return true;
    });
    if (parts == 0)
      aside->push_back(static_cast<std::uint32_t>(i));
    else
      keyed->emplace_back(key, static_cast<std::uint32_t>(i));
  }
  std::sort(keyed->begin(), keyed->end());
}

// The aside group first in members, and a copy of its patterns beside their
// texts.
template <typename Rule>
void copy_aside(const rule_file& version, const rule_vector<Rule>& rules,
                const std::vector<std::uint32_t>& aside, rule_index& index) {
  index.members.assign(aside.begin(), aside.end());
  index.aside_count = static_cast<std::uint32_t>(aside.size());
  index.aside_patterns.reserve(aside.size());
  std::size_t aside_bytes = 0;
  for (const std::uint32_t i : aside) aside_bytes += rules[i].pattern.text_len + 1;
  index.aside_texts.reserve(aside_bytes);
  for (const std::uint32_t i : aside) {
    stored_pattern copy = rules[i].pattern;
    copy.text_at = static_cast<std::uint32_t>(index.aside_texts.size());
    index.aside_texts.append(stored_text(version, rules[i].pattern));
    index.aside_texts.push_back('\0');
    index.aside_patterns.push_back(copy);
  }
}

// One group per key, after the aside group in members, and a slot for each
// in a table at most half full.
void file_groups(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& keyed,
                 rule_index& index) {
  std::size_t groups = 0;
  for (std::size_t i = 0; i < keyed.size(); ++i)
    if (i == 0 || keyed[i].first != keyed[i - 1].first) ++groups;
  std::size_t slot_count = 0;
  if (groups > 0) {
    slot_count = 2;
    while (slot_count < groups * 2) slot_count *= 2;
  }
  index.slots.assign(slot_count, index_slot{});
  const std::size_t mask = slot_count - 1;
  for (std::size_t i = 0; i < keyed.size();) {
    const std::uint64_t key = keyed[i].first;
    index_slot group = {.key = key, .first = static_cast<std::uint32_t>(index.members.size()),
                        .count = 0};
    for (; i < keyed.size() && keyed[i].first == key; ++i) {
      index.members.push_back(keyed[i].second);
      ++group.count;
    }
    std::size_t at = slot_of(key, mask);
    while (index.slots[at].count != 0) at = (at + 1) & mask;
    index.slots[at] = group;
  }
}

// The rules kept aside are compared with every request: their expressions
// are compiled here, once, instead of in every child that serves one. A
// file of many such lines keeps the rest for first use, so the listener
// stays small.
template <typename Rule>
void compile_aside(const rule_file& version, const rule_vector<Rule>& rules,
                   const std::vector<std::uint32_t>& aside) {
  constexpr std::size_t compiled_ahead = 64;
  std::size_t compiled = 0;
  for (const std::uint32_t i : aside)
    if (rules[i].pattern.expression >= 0 && compiled++ < compiled_ahead)
      path_expression(version, rules[i].pattern);
}

template <typename Rule>
void build_index(rule_file& version, const rule_vector<Rule>& rules, rule_kind kind) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  std::vector<std::uint32_t> aside;
  key_rules(version, rules, &keyed, &aside);
  rule_index& index = version.index;
  index = rule_index{};
  index.list = kind;
  index.covered = static_cast<std::uint32_t>(rules.size());
  index.members.reserve(aside.size() + keyed.size());
  copy_aside(version, rules, aside, index);
  file_groups(keyed, index);
  compile_aside(version, rules, aside);
}

}  // namespace

std::uint64_t index_key(std::uint64_t key, std::string_view part) {
  // FNV-1a over the part's bytes and a dot after it; a part holds no dot,
  // so different runs of parts feed different byte strings.
  constexpr std::uint64_t prime = 0x100000001b3ULL;
  if (key == 0) key = 0xcbf29ce484222325ULL;
  for (const char c : part) {
    const unsigned char byte = static_cast<unsigned char>(fold_case(c));
    key = (key ^ byte) * prime;
  }
  key = (key ^ '.') * prime;
  return key == 0 ? 1 : key;
}

void index_rules(rule_file& version) {
  if (!version.blocks.empty())
    build_index(version, version.blocks, rule_kind::blocks);
  else if (!version.cookies.empty())
    build_index(version, version.cookies, rule_kind::cookies);
  else if (!version.trusts.empty())
    build_index(version, version.trusts, rule_kind::trusts);
  else if (!version.forwards.empty())
    build_index(version, version.forwards, rule_kind::forwards);
  else
    version.index = rule_index{};
  version.routes.shrink_to_fit();

  // Everything in rule pages moves into one arena of exactly its size; the
  // mappings it grew in while the file was read are given back.
  rule_index& index = version.index;
  const std::size_t bytes =
      arena_bytes(version.blocks) + arena_bytes(version.cookies) + arena_bytes(version.trusts) +
      arena_bytes(version.forwards) + arena_bytes(version.texts) + arena_bytes(version.listing) +
      arena_bytes(index.members) + arena_bytes(index.slots) + arena_bytes(index.aside_patterns) +
      arena_bytes(index.aside_texts);
  auto arena = std::make_unique<rule_arena>(bytes);
  move_into(arena.get(), version.blocks);
  move_into(arena.get(), version.cookies);
  move_into(arena.get(), version.trusts);
  move_into(arena.get(), version.forwards);
  move_into(arena.get(), version.texts);
  move_into(arena.get(), version.listing);
  move_into(arena.get(), index.members);
  move_into(arena.get(), index.slots);
  move_into(arena.get(), index.aside_patterns);
  move_into(arena.get(), index.aside_texts);
  version.arena = std::move(arena);  // the arena of an earlier call goes now
}

// ---- version images -------------------------------------------------------------

namespace {

// The image begins with this record; the contents of each container follow
// in the order of each_container, each padded to arena_alignment. Images
// pass only between processes of one program, on one machine.
constexpr std::uint64_t image_magic = 0x316567616d69726dULL;  // "mrimage1"
constexpr std::size_t image_containers = 10;
struct image_header {
  std::uint64_t magic = image_magic;
  std::uint64_t counts[image_containers] = {};  // elements of each container
  std::uint64_t taken = 0, exceptions = 0, skipped = 0;
  std::uint32_t lines_read = 0;
  std::int32_t expression_count = 0;
  std::uint32_t index_list = 0, aside_first = 0, aside_count = 0, covered = 0;
  std::uint8_t line_continues = 0, in_long_line = 0;
};
constexpr std::size_t image_header_bytes = aligned(sizeof(image_header));

// Hands visit each container of the version, in image order.
template <typename Version, typename Visit>
void each_container(Version& version, Visit visit) {
  visit(version.blocks);
  visit(version.cookies);
  visit(version.trusts);
  visit(version.forwards);
  visit(version.texts);
  visit(version.listing);
  visit(version.index.members);
  visit(version.index.slots);
  visit(version.index.aside_patterns);
  visit(version.index.aside_texts);
}

bool write_all(int fd, const void* bytes, std::size_t size) {
  const char* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A pattern whose offsets stay inside texts (its text and the NUL after it).
bool pattern_inside(const stored_pattern& pattern, std::size_t texts, std::int32_t expressions) {
  return std::size_t{pattern.text_at} + pattern.text_len < texts &&
         pattern.domain_len <= pattern.text_len && pattern.path_at <= pattern.text_len &&
         pattern.expression < expressions;
}

// A version rebuilt from an image whose every offset stays inside the
// containers it points into, as one that index_rules built: an image holds
// no forward rules (they need routes, which it does not carry).
bool holds_together(const rule_file& version) {
  const rule_index& index = version.index;
  const std::size_t texts = version.texts.size();
  const std::int32_t expressions = version.expression_count;
  auto inside = [&](const auto& rules) {
    for (const auto& rule : rules)
      if (!pattern_inside(rule.pattern, texts, expressions)) return false;
    return true;
  };
  if (expressions < 0 || !version.forwards.empty() || !inside(version.blocks) ||
      !inside(version.cookies) || !inside(version.trusts))
    return false;
  if (std::size_t{index.aside_first} + index.aside_count > index.members.size() ||
      index.aside_patterns.size() != index.aside_count)
    return false;
  for (const stored_pattern& pattern : index.aside_patterns)
    if (!pattern_inside(pattern, index.aside_texts.size(), expressions)) return false;
  const std::size_t slots = index.slots.size();
  if ((slots & (slots - 1)) != 0) return false;
  for (const index_slot& slot : index.slots)
    if (slot.count != 0 && std::size_t{slot.first} + slot.count > index.members.size()) return false;
  // An empty slot ends every search: a table without one would never end.
  return slots == 0 || std::any_of(index.slots.begin(), index.slots.end(),
                                   [](const index_slot& slot) { return slot.count == 0; });
}

}  // namespace

bool write_version_image(int fd, const rule_file& version) {
  if (!version.trusted_referrers.empty() || !version.routes.empty() || !version.acls.empty()) {
    errno = EINVAL;
    return false;
  }
  image_header header;
  std::size_t k = 0;
  each_container(version, [&](const auto& items) { header.counts[k++] = items.size(); });
  header.taken = version.counts.taken;
  header.exceptions = version.counts.exceptions;
  header.skipped = version.counts.skipped;
  header.in_long_line = version.counts.in_long_line;
  header.lines_read = version.lines_read;
  header.line_continues = version.line_continues;
  header.expression_count = version.expression_count;
  header.index_list = static_cast<std::uint32_t>(version.index.list);
  header.aside_first = version.index.aside_first;
  header.aside_count = version.index.aside_count;
  header.covered = version.index.covered;
  static const char padding[image_header_bytes] = {};
  if (!write_all(fd, &header, sizeof header) ||
      !write_all(fd, padding, image_header_bytes - sizeof header))
    return false;
  bool written = true;
  each_container(version, [&](const auto& items) {
    const std::size_t bytes = items.size() * sizeof(items[0]);
    written = written && write_all(fd, items.data(), bytes) &&
              write_all(fd, padding, aligned(bytes) - bytes);
  });
  return written;
}

std::shared_ptr<rule_file> read_version_image(const char* bytes, std::size_t size,
                                              int image_fd) {
  image_header header;
  if (size < image_header_bytes) {
    errno = EINVAL;
    return nullptr;
  }
  memcpy(&header, bytes, sizeof header);
  // Every container must lie inside the image, whatever its counts say.
  std::size_t needed = image_header_bytes;
  bool whole = header.magic == image_magic;
  auto version = new_rule_file();
  std::size_t k = 0;
  each_container(*version, [&](auto& items) {
    const std::uint64_t count = header.counts[k++];
    const std::size_t element = sizeof(items[0]);
    if (!whole || count > (size - needed) / element) {
      whole = false;
      return;
    }
    needed += aligned(static_cast<std::size_t>(count) * element);
    whole = needed <= size;
  });
  if (!whole) {
    errno = EINVAL;
    return nullptr;
  }
  // One arena for all of it, as index_rules leaves a version read here.
  auto arena = std::make_unique<rule_arena>(needed - image_header_bytes + image_containers * arena_alignment);
  const char* at = bytes + image_header_bytes;
  k = 0;
  each_container(*version, [&](auto& items) {
    using container = std::remove_reference_t<decltype(items)>;
    using element = typename container::value_type;
    const std::size_t count = static_cast<std::size_t>(header.counts[k++]);
    const element* first = reinterpret_cast<const element*>(at);
    container moved{rule_allocator<element>(arena.get())};
    moved.reserve(count);
    moved.assign(first, first + count);
    items = std::move(moved);
    const char* end = at + aligned(count * sizeof(element));
    // Whole pages only: the next part may begin on the last one.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t from = (static_cast<std::size_t>(at - bytes) + page - 1) / page * page;
    const std::size_t to = static_cast<std::size_t>(end - bytes) / page * page;
    if (image_fd >= 0 && to > from)
      fallocate(image_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                static_cast<off_t>(to - from));
    at = end;
  });
  version->arena = std::move(arena);
  version->counts.taken = header.taken;
  version->counts.exceptions = header.exceptions;
  version->counts.skipped = header.skipped;
  version->counts.in_long_line = header.in_long_line != 0;
  version->lines_read = header.lines_read;
  version->line_continues = header.line_continues != 0;
  version->expression_count = header.expression_count;
  version->index.list = static_cast<rule_kind>(header.index_list);
  version->index.aside_first = header.aside_first;
  version->index.aside_count = header.aside_count;
  version->index.covered = header.covered;
  if (!holds_together(*version)) {
    errno = EINVAL;
    return nullptr;
  }
  return version;
}

const index_slot* find_index_group(const rule_index& index, std::uint64_t key) {
  if (index.slots.empty()) return nullptr;
  const std::size_t mask = index.slots.size() - 1;
  for (std::size_t at = slot_of(key, mask); index.slots[at].count != 0; at = (at + 1) & mask)
    if (index.slots[at].key == key) return &index.slots[at];
  return nullptr;
}

const rule_index* index_of(const rule_file& version, rule_kind kind) {
  return kind != rule_kind::none && version.index.list == kind ? &version.index : nullptr;
}
}  // namespace mordane
