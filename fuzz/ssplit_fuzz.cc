// fuzz/ssplit_fuzz.cc: the field splitter. The first byte chooses the flags,
// the second the capacity, the next up to three the delimiters (none: the
// default blanks); the rest is the text. Properties: no field holds a
// delimiter, NUL or LF; the count is what a plain scan of the text gives,
// never more than the capacity; -1 leaves no fields; with skip_empty no field
// is empty; the fields are pieces of the text, in order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "http/ssplit.h"

using mordane_fuzz::require;
using namespace mordane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool skip_empty = data[0] & 1;
  const bool skip_leading = data[0] & 2;
  const int delimiter_count = (data[0] >> 2) & 3;  // 0: nullptr, the default
  const int capacity = data[1] % 16 == 15 ? 1 << 20 : data[1] % 16;
  std::size_t pos = 2;
  std::string delimiters;
  for (int i = 0; i < delimiter_count && pos < size; ++i, ++pos)
    if (data[pos] != 0) delimiters += static_cast<char>(data[pos]);
  const char* given = delimiter_count == 0 ? nullptr : delimiters.c_str();
  const std::string_view delimiter_set = given ? std::string_view(delimiters) : " \t";
  const std::string_view text(reinterpret_cast<const char*>(data + pos), size - pos);

  std::vector<std::string_view> fields = {"stale"};
  const int count = ssplit(text, given, &fields, capacity, skip_empty, skip_leading);

  // The fields a plain scan finds: the text ends at its first NUL or LF; every
  // delimiter (LF excepted) ends a field.
  std::string_view scanned = text.substr(0, std::min(text.find('\0'), text.find('\n')));
  if (skip_leading) {
    const std::size_t first = scanned.find_first_not_of(delimiter_set);
    scanned.remove_prefix(first == std::string_view::npos ? scanned.size() : first);
  }
  std::size_t expected = 0;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(scanned.find_first_of(delimiter_set, start), scanned.size());
    if (!(skip_empty && end == start)) ++expected;
    if (end == scanned.size()) break;
    start = end + 1;
  }

  if (count < 0) {
    require(count == -1 && fields.empty());
    require(expected > static_cast<std::size_t>(capacity));
    return 0;
  }
  require(count <= capacity && static_cast<std::size_t>(count) == fields.size());
  require(static_cast<std::size_t>(count) == expected);
  const char* previous_end = text.data();
  for (const std::string_view field : fields) {
    require(field.find_first_of(std::string_view("\0\n", 2)) == std::string_view::npos);
    require(field.find_first_of(delimiter_set) == std::string_view::npos);
    if (skip_empty) require(!field.empty());
    require(field.data() >= previous_end && field.data() + field.size() <= text.data() + text.size());
    previous_end = field.data() + field.size();
  }
  return 0;
}
