// http/ssplit.cc: splits a text into fields at a set of delimiter characters.
#include "http/ssplit.h"

#include <array>
#include <cassert>
#include <cstddef>

namespace mordane {
namespace {

enum class char_class : unsigned char { ordinary, delimiter, end_of_text };

std::array<char_class, 256> make_classes(const char* delimiters) {
  std::array<char_class, 256> classes{};
  classes.fill(char_class::ordinary);
  for (const char* d = delimiters != nullptr ? delimiters : " \t"; *d != '\0'; ++d)
    classes[static_cast<unsigned char>(*d)] = char_class::delimiter;
  // A NUL or LF ends the text even when listed as a delimiter: the text is
  // taken as a C text, and a line ends at its LF.
  classes['\0'] = char_class::end_of_text;
  classes['\n'] = char_class::end_of_text;
  return classes;
}

}  // namespace

int ssplit(std::string_view text, const char* delimiters,
           std::vector<std::string_view>* fields, int capacity, bool skip_empty,
           bool skip_leading) {
  assert(fields != nullptr);
  fields->clear();
  const std::array<char_class, 256> classes = make_classes(delimiters);
  auto class_at = [&](std::size_t i) {
    return i < text.size() ? classes[static_cast<unsigned char>(text[i])]
                           : char_class::end_of_text;
  };

  std::size_t pos = 0;
  if (skip_leading)
    while (class_at(pos) == char_class::delimiter) ++pos;

  // Every delimiter ends a field; the end of the text ends the last one.
  std::size_t start = pos;
  for (;; ++pos) {
    const char_class cls = class_at(pos);
    if (cls == char_class::ordinary) continue;
    const std::string_view field = text.substr(start, pos - start);
    if (!(skip_empty && field.empty())) {
      if (static_cast<int>(fields->size()) >= capacity) {
        fields->clear();
        return -1;
      }
      fields->push_back(field);
    }
    if (cls == char_class::end_of_text) break;
    start = pos + 1;
  }
  return static_cast<int>(fields->size());
}

}  // namespace mordane
