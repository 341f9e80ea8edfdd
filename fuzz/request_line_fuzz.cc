// fuzz/request_line_fuzz.cc: parse_request_line on arbitrary bytes. A parsed
// line names a usable request; a rejected one leaves nothing behind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "http/parsers.h"

using mordane_fuzz::require;
using namespace mordane;

namespace {

bool is_one_of(const std::string& word, const char* const* words) {
  for (; *words != nullptr; ++words)
    if (compare_nocase(word.c_str(), *words) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // One record parsed twice: the second parse must not keep anything of the
  // first (a record is reused for the Referer of the trust decision).
  static request_info req;
  for (int round = 0; round < 2; ++round) {
    parse_request_line(line, req);
    if (!req.full_line) {
      require(!req.method && !req.host && !req.path && !req.version && !req.authority);
      continue;
    }
    require(req.method && req.host && req.path && req.version && req.authority);
    require(req.port >= 0 && req.port <= 65535);
    require(!req.host->empty());
    require(req.path->empty() == (req.is_tunnel == 1));
    require(req.is_tunnel == 0 || req.is_tunnel == 1);
    // The parsed texts are C texts of one line.
    require(req.full_line->find_first_of(std::string_view("\n\0", 2)) == std::string::npos);
    for (const std::string* text : {&*req.method, &*req.host, &*req.path, &*req.version,
                                    &*req.authority})
      require(text->find_first_of(std::string_view("\n\0", 2)) == std::string::npos);
    // Words are split at blanks and CR; the host at colons.
    for (const std::string* word : {&*req.method, &*req.version, &*req.authority, &*req.host})
      require(!word->empty() && word->find_first_of(" \r") == std::string::npos);
    // A host with a colon is an IPv6 address in its brackets, at the start
    // of the authority; any other host has none.
    if (req.host->find(':') != std::string::npos) {
      require(req.host->front() == '[' && req.host->back() == ']');
      require(numeric_address(*req.host).has_value());
      require(req.authority->starts_with(*req.host));
    }
    require(req.authority->find(*req.host) != std::string::npos);
    static const char* const tunnel_methods[] = {"connect", nullptr};
    static const char* const url_methods[] = {"get", "head", "post", nullptr};
    require(is_one_of(*req.method, req.is_tunnel ? tunnel_methods : url_methods));
    if (!req.is_tunnel) require(req.path->front() == '/');
    require(req.full_line->find(*req.method) != std::string::npos);
  }
  clear_request_info(req);
  require(!req.full_line && !req.method && !req.host && !req.path && !req.version &&
          !req.authority);
  return 0;
}
