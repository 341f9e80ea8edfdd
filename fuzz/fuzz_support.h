// fuzz/fuzz_support.h: what the fuzz targets share: a check that aborts, a
// stream that discards the log, and the way the loaders cut a file into lines.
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

}  // namespace mordane_fuzz
