// fuzz/fuzz_support.h: what the fuzz targets share: a check that aborts, a
// stream that discards the log, the way the loaders cut a file into lines, and
// the inputs whose path expressions are too costly to compile.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace mordane_fuzz {

// A property that must hold for every input; a failure is a finding.
inline void require(bool holds) {
  if (!holds) abort();
}

// An output stream that takes everything and keeps nothing.
inline FILE* discard_stream() {
  static FILE* const sink = fopen("/dev/null", "w");
  if (sink == nullptr) abort();
  return sink;
}

// The pieces that fgets with a buffer of size bytes hands a loader: each ends
// after its LF, or after size - 1 bytes, or at the end of the input.
inline std::vector<std::string_view> read_like_fgets(std::string_view input, std::size_t size) {
  std::vector<std::string_view> pieces;
  while (!input.empty()) {
    std::size_t length = input.find('\n');
    length = length == std::string_view::npos ? input.size() : length + 1;
    if (length > size - 1) length = size - 1;
    pieces.push_back(input.substr(0, length));
    input.remove_prefix(length);
  }
  return pieces;
}

// The C library's regcomp copies the expression under a "+" or a bound
// "{m,n}" once per repetition, and its closure computations grow with the
// power of the number of nested "*" and "?": "/a++++...+" with 40 of them
// exhausts any machine, "/" and a hundred "*" take seconds. That is the
// library's cost for a pattern the user wrote, not a fault of the loaders, so
// inputs with many repetition operators are skipped.
inline bool compiles_in_reason(std::string_view input) {
  if (input.find('{') != std::string_view::npos) return false;
  std::size_t pluses = 0;
  std::size_t operators = 0;
  for (const char c : input) {
    pluses += c == '+' ? 1 : 0;
    operators += c == '+' || c == '*' || c == '?' ? 1 : 0;
  }
  return operators <= 24 && ((input.size() + 1) << pluses) <= (std::size_t{1} << 18);
}

}  // namespace mordane_fuzz
