// http/ssplit.h: the field splitter used for request lines, authorities, host
// names, domain patterns, forwardfile and aclfile lines and explanation links.
#pragma once
#include <string_view>
#include <vector>

namespace mordane {

// Splits text into fields at any character of delimiters (space and tab when
// nullptr). A NUL or LF byte ends the text: nothing after it is split. Every
// delimiter ends a field, so two in a row make an empty field between them.
// skip_leading steps over delimiters at the start; skip_empty drops empty
// fields. The fields point into text. Returns the number of fields stored in
// *fields (cleared first), or -1, with *fields empty, when more than capacity
// fields survive.
int ssplit(std::string_view text, const char* delimiters,
           std::vector<std::string_view>* fields, int capacity, bool skip_empty,
           bool skip_leading);

}  // namespace mordane
