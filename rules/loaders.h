// rules/loaders.h: URL patterns, the rule records of the five rule files, their
// versioned loading and reloading, and the texts of the status page.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace mordane {

// ---- URL patterns -------------------------------------------------------------
struct url_pattern {
  std::string pattern_text;  // as written, the file's prefix character removed
  std::string domain_text;   // domain part as written; empty matches every host
  std::vector<std::string> domain_parts;  // lower-cased, left to right, no empty part
  std::optional<std::string> path_text;   // from the first "/"; nullopt: any path
  int port_number = 0;                    // 0: any port
  compiled_regex path_regex;              // "^(" + path + ")", extended, icase, nosub
};

// A pattern of which only domain_parts is filled: domain lower-cased (A-Z) and
// cut at every "." with empty parts dropped. Any number of parts is kept; the
// domain is read as a C text (a NUL or LF byte ends it).
url_pattern split_domain(std::string_view domain);

// Fills *pattern from text, a pattern whose prefix character is already gone:
// the path from the first "/" (compiled as "^(" + path + ")", extended,
// ignoring case, no sub-matches), the port after the first ":" before it, the
// domain before that. false with errno EINVAL when the path does not compile
// ("%s: error compiling %s: %s\n" already written to log_stream).
bool parse_url_pattern(std::string_view text, url_pattern* pattern);

// ---- rule records ------------------------------------------------------------
struct block_rule {
  url_pattern pattern;
  int denies = 0;  // 1 blocks, 0 is an exception ("~")
};
struct cookie_rule {
  url_pattern pattern;
  int send_ok = 0;    // the browser's cookies may go to the site
  int accept_ok = 0;  // the site's Set-Cookie lines may reach the browser
};
struct trust_rule {
  url_pattern pattern;
  int denies = 0;  // 1 untrusted, 0 trusted ("~" or "+")
};
struct forward_rule {
  url_pattern pattern;
  gateway_proto route;  // a gateway_table row completed by the line
};
struct acl_address {
  std::uint32_t ip_address = 0;  // host byte order, bits outside net_mask clear
  std::uint32_t net_mask = 0;
  int port_number = 0;  // 0: any port
};
struct acl_entry {
  acl_address source;
  acl_address destination;  // all zero: any server, any port
  std::int16_t action = 0;  // 1 permit, 2 deny
};

// One loaded version of one rule file. The rules are held in file order; a
// decision walks them from the back, so among the lines that match, the one
// nearest the end of the file decides. Only the vector of the file's kind is used.
struct rule_file {
  std::vector<block_rule> blocks;
  std::vector<cookie_rule> cookies;
  std::vector<trust_rule> trusts;
  std::vector<std::size_t> trusted_referrers;  // positions in trusts of the "+" lines, file order
  std::vector<forward_rule> forwards;
  std::vector<acl_entry> acls;
  std::string listing;  // HTML listing for the status page; empty for the aclfile
};

// ---- line formats ------------------------------------------------------------
// What a loader does with one line read from its file (line end included).
enum class line_outcome { added, skipped, fatal };
// Each appends the line to version.listing first, then adds a rule, skips the
// line, or declares it fatal (errno set; "error compiling" already logged).
line_outcome add_block_line(rule_file& version, std::string_view line);
line_outcome add_cookie_line(rule_file& version, std::string_view line);
line_outcome add_trust_line(rule_file& version, std::string_view line);
line_outcome add_forward_line(rule_file& version, std::string_view line);

// ---- loading -------------------------------------------------------------------
using loader_fn = int (*)(conn_state* conn);  // 0 success, -1 failure

// Per file: the latest version and the modification time of the last attempt.
struct rule_file_state {
  std::shared_ptr<const rule_file> latest;
  struct timespec mtime = {};
};
// Equal modification times, to the nanosecond.
bool same_mtime(const struct timespec& a, const struct timespec& b);

// Load or reuse their file; with conn, its reference names the version in force.
int blockfile_loader(conn_state* conn);
int cookiefile_loader(conn_state* conn);
int trustfile_loader(conn_state* conn);
int forwardfile_loader(conn_state* conn);

// Stores loader in the first of 8 slots that is free; a ninth is dropped.
void register_loader(loader_fn loader);
// Runs every registered loader on conn (nullptr at start-up); OR of the results.
int apply_loaders(conn_state* conn);
// Forgets the registered loaders and every latest version (tests, restarts).
void reset_loaders();
// Frees finished connection records; a replaced rule-file version goes with
// the last record that refers to it.
void reclaim_stale();

// ---- status page ---------------------------------------------------------------
struct proxy_args_texts {
  std::string head;       // status line, page top, the command line
  std::string settings;   // one line per configuration directive
  std::string protocols;  // the gateway protocol names
  std::string tail;       // module versions and closing block
  bool settings_started = false;
};
extern proxy_args_texts proxy_args;
extern const char* const documentation_host;

void record_invocation(int argc, char** argv);
void record_config_line(std::string_view name, std::string_view value);
void record_versions();
// The whole status page for conn: head, settings, protocols, the listings of
// conn's block, cookie, trust and forward versions, tail.
std::optional<std::string> assemble_status_page(request_info& req, conn_state& conn);

}  // namespace mordane
