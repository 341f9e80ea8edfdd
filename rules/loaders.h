// rules/loaders.h: URL patterns, the line formats of the rule files, and their
// versioned loading and reloading.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "rules/store.h"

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

// Line number (from 1) of the version's file as it was read: the line's text
// without its line end, from the version's listing; nullopt when the version
// holds no such line.
std::optional<std::string> listed_line(const rule_file& version, std::uint32_t line);
// The full url_pattern of a stored one, parsed again from its text. The
// decisions compare stored patterns in place; this form is the reference the
// tests hold them against.
url_pattern unpack_pattern(const rule_file& version, const stored_pattern& pattern);

// ---- line formats ------------------------------------------------------------
// What a loader does with one line read from its file (line end included).
enum class line_outcome { added, skipped, fatal };
// Each appends the line to version.listing first and counts it in
// version.lines_read (the rule it adds keeps that count as its line), then
// adds a rule, skips the line, or declares it fatal (errno set; "error
// compiling" already logged).
line_outcome add_block_line(rule_file& version, std::string_view line);
line_outcome add_cookie_line(rule_file& version, std::string_view line);
line_outcome add_trust_line(rule_file& version, std::string_view line);
line_outcome add_forward_line(rule_file& version, std::string_view line);
// The lines skipped after a message about them (a forwardfile line without
// four fields) since the program started: start-up goes on past them, --check
// fails on any.
extern int reported_skips;
// An inspectfile line is a blockfile pattern without a path, kept as a
// block_rule: denies 1 inspects the hosts it matches, 0 ("~") never does.
// A path, or a host that inspect_domain_permitted refuses, is fatal (EINVAL)
// with a line of its own in the log.
line_outcome add_inspect_line(rule_file& version, std::string_view line);
// Whether the authority may vouch for every host an inspecting line's
// domain matches; installed by start-up once the authority is loaded
// (nullptr: every domain may be inspected).
extern bool (*inspect_domain_permitted)(std::string_view domain);

// One read of a rule file takes at most this many bytes less one; a longer
// line comes in pieces, the first of which has no line end.
inline constexpr int line_buffer_size = 5120;
// What every line format does first: appends line (as read, escaped) to
// version.listing and counts it in version.lines_read; the further pieces of
// a line too long for one read are not counted again.
void list_line(rule_file& version, std::string_view line);
// Fills *pattern from text (the cuts of parse_url_pattern) and appends the
// text to version.texts. false with errno EINVAL when the path does not
// compile ("error compiling" logged), ENOMEM when the texts are full.
bool store_pattern(rule_file& version, std::string_view text, stored_pattern* pattern);

// ---- loading -------------------------------------------------------------------
// Opens the rule file name for reading only when it is a regular file
// (open_regular_file: a FIFO or a device would keep the listener waiting in
// the open or in the reading), *status taken on the descriptor. nullptr with
// errno set.
FILE* open_rule_stream(const std::string& name, struct stat* status);

// The most a blocklist may hold: a larger one fails to load (EFBIG) instead
// of being read on. The largest lists people download hold a few hundred
// thousand domains, a few MiB.
inline constexpr std::size_t blocklist_most_bytes = std::size_t{64} << 20;

// Reads the rule file name into version (listing heading, every line handed
// to add_line, listing end) through one descriptor, so that a file moved
// into its place meanwhile does not matter: the version is that of the file
// as opened, *status its status then. -1 with errno set when it cannot be
// opened (open_rule_stream), is larger than most_bytes (0: no bound) or grows
// past it (EFBIG), cannot be read, holds a fatal line, or was written to
// while it was read (error_changed_while_read: its size or time differ at
// the end), which would give a mix of two versions.
int read_rule_file(const std::string& name, std::size_t most_bytes,
                   line_outcome (*add_line)(rule_file& version, std::string_view line),
                   rule_file& version, struct stat* status);
// True when the file open as file no longer has the size and time of opened.
bool changed_since_open(FILE* file, const struct stat& opened);

using loader_fn = int (*)(conn_state* conn);  // 0 success, -1 failure

// What tells one state of a rule file from another: the file itself (device
// and inode, since a version moved into place is another file), its size and
// its modification time to the nanosecond. Two changes within one tick of the
// file system's clock share the time; the size or the file still tells them
// apart (a trustfile appended to twice in a row, a list replaced twice).
struct file_stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec mtime = {};
};
file_stamp stamp_of(const struct stat& status);
bool same_stamp(const file_stamp& a, const file_stamp& b);

// Per file: the latest version and the stamp of the file at the last attempt.
struct rule_file_state {
  std::shared_ptr<const rule_file> latest;
  file_stamp stamp;
  // The error of a failed status call that the log has shown; 0 after a
  // status call that worked.
  int stat_failure = 0;
};
// Ends a load of a file that failed, errno telling why. At start-up, with no
// version in force yet, report logs the failure and the result is -1. At a
// reload the version in force stays: in_force (when given) names it again,
// the stamp of status (nullptr when the status call failed) is recorded so the
// file is not read again until it changes, and report with a line saying so
// runs only when the log has not shown this failure yet; the result is 0.
int load_failed(rule_file_state& state, const struct stat* status,
                std::shared_ptr<const rule_file>* in_force, const char* file_word,
                const std::string& name, void (*report)(const char* file_word, const std::string& name));
// Equal modification times, to the nanosecond.
bool same_mtime(const struct timespec& a, const struct timespec& b);

// Load or reuse their file; with conn, its reference names the version in force.
int blockfile_loader(conn_state* conn);
int cookiefile_loader(conn_state* conn);
int trustfile_loader(conn_state* conn);
int forwardfile_loader(conn_state* conn);
int inspectfile_loader(conn_state* conn);
// Loads or reuses every configured blocklist, each its own version reloaded
// on its own; with conn, conn->block_lists names the versions in force, in
// the order of the configuration. A newly read list logs what it gave.
int blocklist_loader(conn_state* conn);

// At a connection, a changed blocklist of 8 MiB or more is read by a child
// of the listener (named mordane-loader) beside the version in force, which
// the connections keep meanwhile; the first connection after the child has
// handed the version back gets it. Off, every list is read at once, in the
// listener (start-up, --check); the accept loop turns it on.
void load_lists_in_background(bool on);

// The kinds of rule file these loaders read, one row each, in the order the
// status page lists them; a row whose file_word is nullptr ends the table.
// (The aclfile has a loader of its own, beside its line format.)
struct rule_file_kind {
  const char* file_word;  // the directive, and the word of its log lines
  // The file as configured; nullptr for the blocklists (settings.blocklist_names).
  std::optional<std::string> proxy_settings::*name_setting;
  // The connection's version; nullptr for the blocklists (conn_state::block_lists).
  std::shared_ptr<const rule_file> conn_state::*reference;
  line_outcome (*add_line)(rule_file& version, std::string_view line);
  loader_fn loader;
  int load_order;  // the registered loaders run by this number, from 0
  std::size_t most_bytes;  // a larger file fails to load; 0: no bound
};
extern const rule_file_kind rule_file_kinds[];

// Stores loader in the first of 8 slots that is free; a ninth is dropped.
void register_loader(loader_fn loader);
// Registers the loader of every configured kind of rule_file_kinds, by load_order.
void register_rule_file_loaders();
// Runs every registered loader on conn (nullptr at start-up); OR of the results.
int apply_loaders(conn_state* conn);
// Forgets the registered loaders and every latest version (tests, restarts).
void reset_loaders();
// The same in a process forked from the listener: the lists it reads in the
// background are the listener's and go on.
void forget_loaders();
// Frees finished connection records; a replaced rule-file version goes with
// the last record that refers to it.
void reclaim_stale();

}  // namespace mordane
