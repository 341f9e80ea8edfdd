// fuzz/accesslog_fuzz.cc: the reading of the access log's end and the recent
// page made of it, for any bytes in the file (a log written by an older
// build, edited by hand, or cut by a full disk). The first two bytes choose
// how many lines and how many bytes at most are read; the rest is the file.
// Properties: at most that many lines come back, none holding a line feed,
// and they are the last lines of the file in order; the page holds the
// file's text only escaped: once its own tags are taken out, no "<", ">" or
// '"' is left in the table.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filters/accesslog.h"
#include "fuzz/fuzz_support.h"

using mordane_fuzz::require;
using namespace mordane;

namespace {

std::vector<std::string> file_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

void remove_all(std::string& text, std::string_view part) {
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at))
    text.erase(at, part.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t count = data[0] % 120 + 1;
  const std::size_t max_bytes = (static_cast<std::size_t>(data[1]) + 1) * 16;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const int fd = memfd_create("accesslog", MFD_CLOEXEC);
  require(fd >= 0);
  require(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));

  const std::vector<std::string> lines = last_lines(fd, count, max_bytes);
  require(lines.size() <= count);
  const std::vector<std::string> all = file_lines(text);
  require(lines.size() <= all.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    require(lines[i].find('\n') == std::string::npos);
    require(lines[i] == all[all.size() - lines.size() + i]);
  }

  settings.accesslog_name = "/proc/self/fd/" + std::to_string(fd);
  request_info req;
  conn_state conn;
  std::string page = recent_page(req, conn).value_or("");
  close(fd);
  const std::size_t table = page.find("<table");
  require(table != std::string::npos);
  const std::size_t table_end = page.find("</table>", table);
  require(table_end != std::string::npos);
  std::string rows = page.substr(table, table_end - table);
  rows.erase(0, rows.find('\n') + 1);  // the table's own tag and its head row
  rows.erase(0, rows.find('\n') + 1);
  for (const char* tag : {"<tr>", "</tr>", "<td colspan=9>", "<td>", "</td>",
                          "<a href=\"http://mordane.invalid/explain?", "\">", "</a>"})
    remove_all(rows, tag);
  require(rows.find_first_of("<>\"") == std::string::npos);
  return 0;
}
