// bench/parsing_bench.cc: what every request costs before any rule is asked:
// parsing the request line, cutting the browser's header into lines and
// rebuilding it through the client header handlers.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/records.h"
#include "http/parsers.h"

namespace mordane {
namespace {

const char* const request_line =
    "GET http://www.example.com/articles/2026/12/a-long-article-name.html?ref=home&page=2 HTTP/1.1";

// The header a current desktop browser sends for a page, as a proxy sees it.
const std::vector<std::string>& browser_header() {
  static const std::vector<std::string> lines = {
      "Host: www.example.com",
      "Proxy-Connection: keep-alive",
      "Upgrade-Insecure-Requests: 1",
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/131.0.0.0 Safari/537.36",
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
      "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7",
      "Referer: http://www.example.com/",
      "Accept-Encoding: gzip, deflate",
      "Accept-Language: en-GB,en;q=0.9,de;q=0.8",
      "Cookie: session=3f9a8c7e2b1d4f6a; prefs=dark; _ga=GA1.2.1234567890.1700000000; "
      "_gid=GA1.2.987654321.1700000000",
      "Sec-Fetch-Dest: document",
      "Sec-Fetch-Mode: navigate",
      "Sec-Fetch-Site: same-origin",
      "Sec-Fetch-User: ?1",
      "DNT: 1",
  };
  return lines;
}

void BM_ParseRequestLine(benchmark::State& state) {
  for (auto _ : state) {
    request_info req;
    parse_request_line(request_line, req);
    benchmark::DoNotOptimize(req.path);
  }
}
BENCHMARK(BM_ParseRequestLine);

// The bytes of the whole header, as one read brings them, cut into lines.
void BM_ReadHeaderLines(benchmark::State& state) {
  std::string raw = std::string(request_line) + "\r\n";
  for (const std::string& line : browser_header()) raw += line + "\r\n";
  raw += "\r\n";
  for (auto _ : state) {
    conn_state conn;
    iob_append(conn, raw.data(), static_cast<int>(raw.size()));
    std::string line;
    while (iob_next_line(conn, &line) == line_result::line)
      text_list_append(conn.header_list, line);
    benchmark::DoNotOptimize(conn.header_list.items.data());
  }
}
BENCHMARK(BM_ReadHeaderLines);

// The collected lines rebuilt for the server, with cookies allowed to pass.
void BM_RewriteBrowserHeader(benchmark::State& state) {
  for (auto _ : state) {
    conn_state conn;
    conn.cookie_send_ok = 1;
    conn.cookie_accept_ok = 1;
    text_list_append(conn.header_list, "GET /articles/2026/12/a-long-article-name.html HTTP/1.1");
    for (const std::string& line : browser_header()) text_list_append(conn.header_list, line);
    const std::string header = rewrite_header(client_header_handlers, client_header_adders, conn);
    benchmark::DoNotOptimize(header.data());
  }
}
BENCHMARK(BM_RewriteBrowserHeader);

}  // namespace
}  // namespace mordane

BENCHMARK_MAIN();
