// fuzz/config_fuzz.cc: read_configuration on arbitrary file contents, then
// the listen specification. Every value stored is a trimmed text of one line
// without its comment; a listen specification that is accepted names a port
// that can be bound.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/config.h"
#include "fuzz/fuzz_support.h"
#include "rules/loaders.h"
#include "rules/status.h"

using mordane_fuzz::require;
using namespace mordane;

namespace {

// What the reader leaves of a value: no comment, no line end, no NUL, and no
// blank at either end.
void check_value(const std::string& value) {
  require(value.find_first_of(std::string_view("#\r\n\0", 4)) == std::string::npos);
  if (value.empty()) return;
  for (const char end : {value.front(), value.back()}) require(end != ' ' && end != '\t');
}

void check_value(const std::optional<std::string>& value) {
  if (value) check_value(*value);
}

void check_values(const text_list& list) {
  for (const auto& item : list.items) {
    require(item.has_value());
    check_value(*item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  settings = proxy_settings{};
  listen_spec.reset();
  proxy_args = proxy_args_texts{};
  log_stream = mordane_fuzz::discard_stream();

  // fmemopen wants a buffer it may keep a pointer to, of at least one byte.
  std::string contents(reinterpret_cast<const char*>(data), size);
  int lines = 0;
  for (const char c : contents) lines += c == '\n' ? 1 : 0;
  contents.push_back('\0');
  FILE* file = fmemopen(contents.data(), size == 0 ? 1 : size, "r");
  require(file != nullptr);
  const int unrecognized = read_configuration(file);
  fclose(file);
  // Each physical line is at most a few pieces of 5119 bytes.
  require(unrecognized >= 0 && static_cast<std::size_t>(unrecognized) <= size);
  if (lines == 0 && size < 5119) require(unrecognized <= 1);

  for (const auto* value :
       {&settings.logfile_name, &settings.blockfile_name, &settings.cookiefile_name,
        &settings.trustfile_name, &settings.forwardfile_name, &settings.aclfile_name,
        &settings.jarfile_name, &settings.referrer_setting, &settings.user_agent_setting,
        &settings.from_setting, &listen_spec})
    check_value(*value);
  check_values(settings.wafer_texts);
  check_values(settings.added_headers);
  check_values(settings.trust_info_links);
  require(settings.forwarded_header_on == 0 || settings.forwarded_header_on == 1);
  require(settings.fork_per_connection == 0 || settings.fork_per_connection == 1);
  require(settings.no_default_wafer == 0 || settings.no_default_wafer == 1);
  require(settings.fresh_child_per_connection == 0 || settings.fresh_child_per_connection == 1);
  require(settings.max_clients >= 1 && settings.max_clients <= 4096);
  require(settings.request_timeout >= 0 && settings.request_timeout <= 1000000);
  require(settings.idle_timeout >= 0 && settings.idle_timeout <= 1000000);

  if (apply_listen_spec(listen_spec) == 0)
    require(settings.listen_port >= 1 && settings.listen_port <= 65535);
  if (settings.listen_host) require(!settings.listen_host->empty());
  return 0;
}
