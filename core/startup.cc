// core/startup.cc: the start-up checks (configuration file, log and jar files,
// rule-file loaders, listening socket), the command line and the accept loop.
#include "core/startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/request.h"
#include "core/restarts.h"
#include "core/workers.h"
#include "filters/acl.h"
#include "filters/explain.h"
#include "filters/filters.h"
#include "net/bind.h"
#include "rules/loaders.h"
#include "rules/status.h"
#include "tls/authority.h"
#include "tls/leaves.h"
#include "tls/session.h"
#include "tls/signer.h"

namespace mordane {

const char* const default_wafer =
    "NOTICE=TO_WHOM_IT_MAY_CONCERN_Do_not_send_me_any_copyrighted_information_other_than_"
    "the_document_that_I_am_requesting_or_any_of_its_necessary_components._In_particular_"
    "do_not_send_me_any_cookies_that_are_subject_to_a_claim_of_copyright_by_anybody._"
    "Take_notice_that_I_refuse_to_be_bound_by_any_license_condition_(copyright_or_"
    "otherwise)_applying_to_any_cookie._";

namespace {

// Installed as the new-handler: every allocation that cannot be met ends here.
void out_of_memory() {
  fprintf(log_stream, "%s: out of memory\n", program_label.c_str());
  std::exit(1);
}

// Registers a loader for every configured rule file, in the order they load.
void register_configured_loaders() {
  register_rule_file_loaders();
  if (settings.aclfile_name) register_loader(aclfile_loader);
}

// The authority of ca-dir: its certificate; only the certificate process reads the key.
std::optional<authority> local_authority;

bool permitted_by_authority(std::string_view domain) {
  return authority_permits_domain(*local_authority, domain);
}

// Loads the authority of ca-dir, which the inspectfile needs; 0, or 1 after
// the message. Its name constraints bound the inspectfile's lines from now on.
int load_local_authority() {
  local_authority.reset();
  inspect_domain_permitted = nullptr;
  if (settings.inspectfile_name && !settings.ca_dir) {
    log_printf("%s: inspectfile '%s' needs a ca-dir, the local authority that vouches for the "
               "sites it inspects\n",
               program_label.c_str(), settings.inspectfile_name->c_str());
    return 1;
  }
  if (!settings.ca_dir) return 0;
  std::string problem;
  local_authority = load_authority(*settings.ca_dir, &problem);
  if (!local_authority) {
    log_printf("%s: ca-dir '%s': %s\n", program_label.c_str(), settings.ca_dir->c_str(),
               problem.c_str());
    return 1;
  }
  inspect_domain_permitted = permitted_by_authority;
  record_authority(*settings.ca_dir, local_authority->fingerprint);
  return 0;
}

// In the certificate process: whether the inspectfile in force inspects
// host:port. The process reads the file again when it changes, as the
// listener does; a failed reload keeps the version it had.
bool inspected_by_inspectfile(std::string_view host, int port) {
  conn_state probe;
  if (inspectfile_loader(&probe) != 0 || !probe.inspect_rules) return false;
  request_info req;
  req.full_line = "CONNECT";
  req.method = "CONNECT";
  req.host = std::string(host);
  req.port = port;
  req.path = "";
  req.is_tunnel = 1;
  return inspected(decide_inspect(req, probe));
}

// What the certificate process holds of the listener's files: the log only.
void enter_certificate_process() {
  if (jar_stream != nullptr) fclose(jar_stream);
  jar_stream = nullptr;
}

// The certificate process while it runs (pid -1 while it waits to be
// started again), and when it is started again after it ends.
signer_process certificate_process;
restart_schedule certificate_restarts;
std::chrono::steady_clock::time_point certificate_restart_due;

// A worker holds the door to ask on, never the certificate process's end.
void leave_certificate_process() {
  if (certificate_process.serving >= 0) close(certificate_process.serving);
  certificate_process.serving = -1;
}

// Forked from a listener that is serving, the certificate process must not
// hold its sockets (a browser's connection would stay open after its worker
// closed it, the port bound after the listener): it keeps its end of the
// door, the log and the standard streams.
void enter_certificate_process_again() {
  enter_certificate_process();
  const int keep_log = log_stream != nullptr ? fileno(log_stream) : -1;
  std::vector<int> open_fds;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(fds))
      if (entry->d_name[0] != '.') open_fds.push_back(std::atoi(entry->d_name));
    closedir(fds);
  }
  for (const int fd : open_fds)
    if (fd > 2 && fd != keep_log && fd != certificate_process.serving) close(fd);
}

std::string in_seconds(milliseconds wait) {
  return "in " + std::to_string((wait.count() + 999) / 1000) + " s";
}

// No certificate process runs until wait has passed: meanwhile the listener
// answers the requests at its door itself, at once, so that no worker waits.
void wait_to_start_certificate_process(milliseconds wait) {
  certificate_restart_due = std::chrono::steady_clock::now() + wait;
  watch_for_companion(certificate_process.serving, certificate_restart_due);
}

// Starts the certificate process again on the same door, without waiting
// for it to read the key (its end says whether it could).
void start_certificate_process_again() {
  const auto now = std::chrono::steady_clock::now();
  note_start(certificate_restarts, now);
  std::string problem;
  if (!restart_signer(certificate_process, *local_authority, inspected_by_inspectfile,
                      enter_certificate_process_again, &problem)) {
    const milliseconds wait = wait_after_end(certificate_restarts, now);
    log_printf("%s: %s; trying again %s\n", program_label.c_str(), problem.c_str(),
               in_seconds(wait).c_str());
    wait_to_start_certificate_process(wait);
    return;
  }
  watch_for_companion(-1, std::chrono::steady_clock::time_point::max());
  log_printf("%s: certificate process %d started\n", program_label.c_str(),
             static_cast<int>(certificate_process.pid));
}

// The certificate process ended (a crash, a kill, a key it could not read):
// it is started again on the same door, so that no worker has to be
// replaced; at once the first time, later and later while it keeps ending
// soon after it starts.
void certificate_process_ended(pid_t pid, int status) {
  if (pid != certificate_process.pid) return;
  certificate_process.pid = -1;
  const milliseconds wait = wait_after_end(certificate_restarts, std::chrono::steady_clock::now());
  std::string cause = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "status " + std::to_string(WEXITSTATUS(status));
  if (const std::optional<std::string> refused = take_signer_report(certificate_process))
    cause += ": ca-dir '" + *settings.ca_dir + "': " + *refused;
  const std::string when = wait.count() > 0 ? " " + in_seconds(wait) : "";
  log_printf("%s: the certificate process %d ended (%s); starting it again%s\n",
             program_label.c_str(), static_cast<int>(pid), cause.c_str(), when.c_str());
  if (wait.count() == 0)
    start_certificate_process_again();
  else
    wait_to_start_certificate_process(wait);
}

// On each turn of the listener's loop while no certificate process runs:
// starts it when its wait is over, and until then refuses what workers ask.
void certificate_process_turn() {
  // (serving is -1 in every process but the listener.)
  if (certificate_process.pid > 0 || certificate_process.serving < 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now >= certificate_restart_due) return start_certificate_process_again();
  const auto left = std::chrono::duration_cast<milliseconds>(certificate_restart_due - now);
  refuse_waiting_requests(certificate_process,
                          "the certificate process is starting again " + in_seconds(left));
}

// The TLS contexts of the processes forked from now on (tls/session.h).
void make_tls_contexts() {
  tls_contexts made = {.browser_side = browser_side_context(),
                       .origin_side = origin_side_context()};
  process_contexts() = std::move(made);
}

// Starts the certificate process, the one that reads the authority's key,
// before any process that serves connections exists. Without an inspectfile
// nothing is ever signed and no process is needed. 0, or 1 after the message.
int start_certificate_process() {
  if (!local_authority || !settings.inspectfile_name) return 0;
  std::string problem;
  const std::optional<signer_process> signer = start_signer(
      *local_authority, inspected_by_inspectfile, enter_certificate_process, &problem);
  if (!signer) {
    log_printf("%s: ca-dir '%s': %s\n", program_label.c_str(), settings.ca_dir->c_str(),
               problem.c_str());
    return 1;
  }
  certificate_process = *signer;
  note_start(certificate_restarts, std::chrono::steady_clock::now());
  keep_companion({.ended = certificate_process_ended,
                  .in_child = leave_certificate_process,
                  .turn = certificate_process_turn});
  process_leaves.door = signer->door;
  make_tls_contexts();
  if (settings.debug_flags & debug_connect)
    log_printf("%s: certificate process %d started\n", program_label.c_str(),
               static_cast<int>(signer->pid));
  return 0;
}

// The logfile, jarfile or accesslog (word) as an unbuffered stream for
// appending: children share these files through the inherited descriptor,
// and a buffered byte would be written once by each process that inherited
// it. nullptr after the message when it cannot be opened.
FILE* open_named_output(const char* word, const std::string& name) {
  FILE* file = stream_of(open_output_file(name.c_str()), "a");
  if (file == nullptr) {
    log_error_text(program_label + ": can't open " + word + " '" + name + "': ", errno);
    return nullptr;
  }
  setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

// Opens the logfile, jarfile and accesslog, registers the loaders; 0, or 1
// after any failure (the log then stays where it was).
int open_resources() {
  int error = 0;
  if (settings.logfile_name) {
    if (FILE* file = open_named_output("logfile", *settings.logfile_name))
      log_stream = file;
    else
      error = 1;
  }
  register_configured_loaders();
  if (settings.jarfile_name) {
    if (FILE* file = open_named_output("jarfile", *settings.jarfile_name))
      jar_stream = file;
    else
      error = 1;
  }
  if (settings.accesslog_name) {
    if (FILE* file = open_named_output("accesslog", *settings.accesslog_name))
      access_stream = file;
    else
      error = 1;
  }
  return error;
}

const char* listen_host_text() {
  return settings.listen_host ? settings.listen_host->c_str() : "INADDR_ANY";
}

// Builds the record of a newly accepted connection and pushes it at the front
// of conn_list; nullptr (after the message) when there is no memory for it.
conn_state* new_connection_record(int fd, const peer_address& peer) {
  // The record's own allocation reports its failure and lets the loop go on,
  // so it must not reach the new-handler, which ends the program.
  const std::new_handler previous = std::set_new_handler(nullptr);
  conn_state* conn = new (std::nothrow) conn_state;
  std::set_new_handler(previous);
  if (conn == nullptr) {
    errno = ENOMEM;
    log_error_text(program_label + ": malloc(" + std::to_string(sizeof(conn_state)) +
                       ") for csp failed: ",
                   errno);
    return nullptr;
  }
  conn->busy = 1;
  conn->client_fd = fd;
  conn->server_fd = -1;
  conn->client_addr_text = peer.text;
  conn->client_addr = peer.addr;
  conn->arrival = std::chrono::steady_clock::now();
  conn_list.push_front(std::unique_ptr<conn_state>(conn));
  return conn;
}

[[noreturn]] void accept_loop() {
  for (;;) {
    const int listen_fd = listening_socket();
    reclaim_stale();
    if (!room_for_connection()) {
      // Beyond the bound and as many connections waiting in the listener,
      // connections wait in the kernel's queue until a worker is free.
      wait_for_processes(1000);
      continue;
    }

    peer_address peer;
    unique_fd accepted(take_connection(listen_fd, &peer));
    if (accepted.get() < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        nothing_to_accept(listen_fd);
        continue;
      }
      // Out of descriptors: the connection stays queued until one is free,
      // and the listener waits for that instead of trying again at once.
      const bool no_descriptor = errno == EMFILE || errno == ENFILE;
      if (settings.debug_flags & debug_connect)
        log_error_text(program_label + ": accept connection ... failed: ", errno);
      if (no_descriptor) wait_for_processes(100);
      continue;
    }
    // One line once the outcome is known: the listener does not wait in
    // accept, and nothing it holds may pass on to a process forked meanwhile.
    if (settings.debug_flags & debug_connect)
      log_text(program_label + ": accept connection ... OK\n");
    // A connection that has sent nothing for the whole deferred wait (which
    // lasts request-timeout) is out of time already.
    if (settings.request_timeout > 0 && waited_out_deferral(accepted.get())) {
      log_request_late();
      continue;
    }

    conn_state* conn = new_connection_record(accepted.get(), peer);
    if (conn == nullptr) continue;

    if (apply_loaders(conn) != 0) {
      log_printf("%s: a loader failed - must exit\n", program_label.c_str());
      std::exit(1);
    }

    if (serving() == serving_model::in_listener) {
      accepted.release();  // serve_inline closes it
      serve_inline(*conn);
    } else {
      hand_over(*conn, accepted);
    }
  }
}

}  // namespace

void begin_program(int argc, char** argv, const build_variant& variant) {
  active_variant = variant;
  std::set_new_handler(out_of_memory);
  if (variant.fixed_label != nullptr)
    program_label = variant.fixed_label;
  else if (argc > 0 && argv[0] != nullptr)
    program_label = argv[0];
  log_stream = stdout;
  // Unbuffered from the first message on, like the logfile later.
  setvbuf(stdout, nullptr, _IONBF, 0);
  record_invocation(argc, argv);
}

int load_configuration(const char* config_path, bool log_on_terminal) {
  // What the lower layers call back through: the pages list the
  // directives, every outgoing connection asks the access list.
  configuration_directives = directive_table;
  connect_guard = acl_permits_connect;
  if (config_path != nullptr) {
    FILE* file = open_configuration(config_path);
    if (file == nullptr) {
      log_error_text(program_label + ": can't open configuration file '" + config_path + "': ",
                     errno);
      return 1;
    }
    const int unrecognized = read_configuration(file);
    // A read that failed part way would leave the rest of the file unread.
    if (ferror(file)) {
      log_error_text(program_label + ": can't open configuration file '" + config_path + "': ",
                     errno);
      fclose(file);
      return 1;
    }
    fclose(file);
    if (unrecognized > 0) return 1;
  }

  FILE* const messages = log_stream;
  int error = open_resources();
  if (log_on_terminal && log_stream != messages) {
    // The logfile could be opened, which is all a check needs of it.
    fclose(log_stream);
    log_stream = messages;
  }
  if (apply_listen_spec(listen_spec) != 0) error = 1;
  if (load_local_authority() != 0) error = 1;
  if (apply_loaders(nullptr) != 0) error = 1;
  return error;
}

namespace {

// What a rule file of a loaded version holds: only the list of its kind is used.
std::size_t rule_count(const rule_file& version) {
  return version.blocks.size() + version.cookies.size() + version.trusts.size() +
         version.forwards.size() + version.acls.size();
}

// --check CONFIG: start-up up to the listening socket, then one line per rule
// file; 1 after any problem reported, a skipped line included.
int check_option(const option_call& call) {
  if (load_configuration(call.operands[0], true) != 0) return 1;
  // The loaders hand the versions they just loaded to a record, as to a connection.
  conn_state probe;
  if (apply_loaders(&probe) != 0) return 1;
  struct shown_file {
    const char* word;
    const std::optional<std::string>& name;
    const std::shared_ptr<const rule_file>& version;
  };
  // In the order the loaders run.
  const shown_file files[] = {
      {"cookiefile", settings.cookiefile_name, probe.cookie_rules},
      {"blockfile", settings.blockfile_name, probe.block_rules},
      {"trustfile", settings.trustfile_name, probe.trust_rules},
      {"forwardfile", settings.forwardfile_name, probe.forward_rules},
      {"inspectfile", settings.inspectfile_name, probe.inspect_rules},
      {"aclfile", settings.aclfile_name, probe.acl_rules},
  };
  for (const shown_file& f : files) {
    if (!f.name || !f.version) continue;
    const std::size_t count = rule_count(*f.version);
    printf("%s: %s '%s': %zu %s\n", program_label.c_str(), f.word, f.name->c_str(), count,
           count == 1 ? "rule" : "rules");
  }
  if (local_authority) {
    // The key as the certificate process will read it; this process ends next.
    std::string problem;
    if (!load_authority_key(*local_authority, &problem)) {
      printf("%s: ca-dir '%s': %s\n", program_label.c_str(), settings.ca_dir->c_str(),
             problem.c_str());
      return 1;
    }
    printf("%s: ca-dir '%s': SHA-256 fingerprint %s\n", program_label.c_str(),
           settings.ca_dir->c_str(), local_authority->fingerprint.c_str());
  }
  // A line start-up skips with a message is still a mistake in the file.
  return reported_skips > 0 ? 1 : 0;
}

// --explain CONFIG URL [REFERRER]: start-up up to the listening socket, then
// the decisions the proxy would take for a GET of URL carrying that Referer,
// one line each. Nothing is written: a trusted referrer only says what it
// would append to the trustfile.
int explain_option(const option_call& call) {
  if (load_configuration(call.operands[0], true) != 0) return 1;
  conn_state probe;
  if (apply_loaders(&probe) != 0) return 1;
  const std::optional<std::string> referrer =
      call.count > 2 ? std::optional<std::string>(call.operands[2]) : std::nullopt;
  for (const std::string& line :
       explain_request(explained_request_line(call.operands[1]), referrer, probe))
    printf("%s\n", line.c_str());
  return 0;
}

// The release in the version text: "2.0.1" of "ZQ/2.0.1".
std::string_view release_text() {
  const std::string_view text = active_variant.version_text;
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

int version_option(const option_call&) {
  const std::string_view release = release_text();
  printf("%s %.*s\n", active_variant.program_name, static_cast<int>(release.size()),
         release.data());
  return 0;
}

// --make-ca DIR [DOMAIN...]: the local authority, then what to do with it.
int make_ca_option(const option_call& call) {
  std::vector<std::string> domains(call.operands + 1, call.operands + call.count);
  std::string problem;
  const std::optional<made_authority> made = make_authority(call.operands[0], domains, &problem);
  if (!made) {
    fprintf(stderr, "%s: %s\n", active_variant.program_name, problem.c_str());
    return 1;
  }
  char* absolute = realpath(made->cert_path.c_str(), nullptr);
  const std::string cert = absolute != nullptr ? absolute : made->cert_path;
  free(absolute);
  printf("%s: made the authority %s\n", active_variant.program_name, cert.c_str());
  printf("SHA-256 fingerprint: %s\n", made->fingerprint.c_str());
  if (domains.empty()) {
    printf("It has no name constraints: whoever holds its key can impersonate every site\n"
           "to a browser that trusts it. Give the domains to inspect to limit it.\n");
  } else {
    std::string listed;
    for (const std::string& domain : domains) listed += (listed.empty() ? "" : ", ") + domain;
    printf("It can vouch only for %s (and the hosts below them).\n", listed.c_str());
  }
  printf("Install it in Chromium:\n"
         "  certutil -d sql:$HOME/.pki/nssdb -A -t C,, -n 'mordane local authority' -i %s\n"
         "in Firefox, in the profile folder PROFILE:\n"
         "  certutil -d sql:PROFILE -A -t C,, -n 'mordane local authority' -i %s\n"
         "or with a policies.json: {\"policies\": {\"Certificates\": {\"Install\": [\"%s\"]}}}\n",
         cert.c_str(), cert.c_str(), cert.c_str());
  return 0;
}

int help_option(const option_call&) {
  fputs(usage_text().c_str(), stdout);
  return 0;
}

}  // namespace

const option_row option_table[] = {
    {.long_name = "--help", .short_name = "-h", .operands = "", .least = 0, .most = 0,
     .help = "show this text and exit", .run = help_option},
    {.long_name = "--version", .short_name = "-v", .operands = "", .least = 0, .most = 0,
     .help = "show the program's name and version and exit", .run = version_option,
     .alias = "-V"},
    {.long_name = "--check", .short_name = nullptr, .operands = "CONFIG", .least = 1, .most = 1,
     .help = "read CONFIG and load every rule file as start-up does,\n"
             "without listening: name each rule file with its count of\n"
             "rules; exit 1 after any problem reported, else 0",
     .run = check_option},
    {.long_name = "--explain", .short_name = nullptr, .operands = "CONFIG URL [REFERRER]",
     .least = 2, .most = 3,
     .help = "read CONFIG and load its rule files as --check does, then\n"
             "print what the proxy does with a GET of URL (sent with\n"
             "that Referer): route, cookies, block and trust, each with\n"
             "the FILE:LINE that decided, then the answer",
     .run = explain_option},
    {.long_name = "--make-ca", .short_name = nullptr, .operands = "DIR [DOMAIN...]", .least = 1,
     .most = INT_MAX,
     .help = "make a local authority for inspecting https in DIR\n"
             "(ca.key and ca.pem, never overwritten), permitted to\n"
             "vouch only for the DOMAINs given, and print how to\n"
             "install it in Chromium and Firefox",
     .run = make_ca_option},
    {.long_name = nullptr, .short_name = nullptr, .operands = nullptr, .least = 0, .most = 0,
     .help = nullptr, .run = nullptr},
};

std::string usage_synopsis() {
  const std::string name = active_variant.program_name;
  std::string text = "Usage: " + name + " [CONFIG]\n";
  for (const option_row* row = option_table; row->long_name != nullptr; ++row) {
    text += "       " + name + " " + row->long_name;
    if (*row->operands != '\0') text += std::string(" ") + row->operands;
    text += "\n";
  }
  return text;
}

std::string usage_text() {
  const std::string name = active_variant.program_name;
  std::string text = usage_synopsis();
  text += "\nWithout an option, " + name +
          " reads the configuration file CONFIG (without\n"
          "one, every default applies: 127.0.0.1:8000, no rule files) and serves\n"
          "browsers until it is stopped.\n"
          "\nOptions:\n";
  for (const option_row* row = option_table; row->long_name != nullptr; ++row) {
    std::string names = row->short_name != nullptr ? std::string(row->short_name) + ", " : "    ";
    if (row->alias != nullptr) names += std::string(row->alias) + ", ";
    names += row->long_name;
    if (*row->operands != '\0') names += std::string(" ") + row->operands;
    constexpr std::size_t column = 22;
    std::string_view help = row->help;
    bool first = true;
    if (names.size() + 1 > column) {
      // Too wide for the column: the names on a line of their own.
      text += "  " + names + "\n";
      first = false;
    }
    while (!help.empty()) {
      const std::size_t end = std::min(help.find('\n'), help.size());
      const std::string left = first ? names : "";
      text += "  " + left + std::string(left.size() < column ? column - left.size() : 1, ' ');
      text += std::string(help.substr(0, end)) + "\n";
      help.remove_prefix(std::min(end + 1, help.size()));
      first = false;
    }
  }
  return text;
}

namespace {

// A command line that names no option of the table, or gives one the wrong
// operands: what is wrong, the synopsis, and where the full text is.
int usage_failure(const std::string& problem) {
  fprintf(stderr, "%s: %s\n%sTry '%s --help' for more.\n", active_variant.program_name,
          problem.c_str(), usage_synopsis().c_str(), active_variant.program_name);
  return 1;
}

}  // namespace

command_words sort_words(int argc, char** argv) {
  command_words words;
  bool options_end = false;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    if (options_end || argv[i][0] != '-') {
      words.operands.push_back(argv[i]);
    } else if (std::string_view(argv[i]) == "--") {
      options_end = true;
    } else {
      words.options.push_back(argv[i]);
    }
  }
  return words;
}

int run_option(const command_words& words) {
  if (words.options.size() > 1)
    return usage_failure(std::string("one option at a time, not ") + words.options[0] + " and " +
                         words.options[1]);
  const std::string_view word = words.options[0];
  for (const option_row* row = option_table; row->long_name != nullptr; ++row) {
    if (word != row->long_name && (row->short_name == nullptr || word != row->short_name) &&
        (row->alias == nullptr || word != row->alias))
      continue;
    const int given = static_cast<int>(words.operands.size());
    if (given < row->least)
      return usage_failure(std::string(row->long_name) + " needs " + row->operands);
    if (given > row->most)
      return usage_failure(std::string("too many arguments for ") + row->long_name);
    return row->run({.operands = words.operands.data(), .count = given});
  }
  return usage_failure("unknown option '" + std::string(word) + "'");
}

namespace {

// The configuration file the proxy runs on (argv's word), or nullptr.
const char* running_configuration = nullptr;

// With a jarfile and no wafer, the notice wafer (unless suppressed).
void add_default_wafer() {
  if (settings.jarfile_name && settings.wafer_texts.items.empty() && !settings.no_default_wafer)
    text_list_append(settings.wafer_texts, default_wafer);
}

// The listening socket on the listen address of the settings, or -1 (after
// the messages when report is set) with errno set.
int bind_listener(bool report) {
  if (settings.debug_flags & debug_connect)
    log_printf("%s: bind (%s, %d)\n", program_label.c_str(), listen_host_text(),
               settings.listen_port);
  const char* host = settings.listen_host ? settings.listen_host->c_str() : nullptr;
  const int listen_fd = open_listener(host, settings.listen_port);
  if (listen_fd < 0) {
    const int err = errno;
    if (report) {
      log_error_text(program_label + ": can't bind " + listen_host_text() + ":" +
                         std::to_string(settings.listen_port) + ": ",
                     err);
      log_printf("There may be another mordane or some other proxy running on port %d\n",
                 settings.listen_port);
    }
    errno = err;
    return -1;
  }
  log_printf("%s: listening on %s:%d\n", program_label.c_str(),
             settings.listen_host ? settings.listen_host->c_str() : "0.0.0.0",
             settings.listen_port);
  // A browser connection that has sent nothing yet waits in the kernel, not
  // in a process; the loop takes connections without blocking, so that it
  // can keep workers ready while there is none.
  defer_accept(listen_fd, settings.request_timeout > 0 ? settings.request_timeout : 60);
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  return listen_fd;
}

// bind_listener for a port whose listening socket the listener has just
// closed: a child forked a moment before still holds its copy until it has
// closed it, which takes it no time once it runs; so the port is asked for
// again while it is in use, for a second at most.
int bind_listener_once_free(bool report) {
  const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    const bool last = std::chrono::steady_clock::now() >= given_up;
    const int listen_fd = bind_listener(report && last);
    if (listen_fd >= 0 || errno != EADDRINUSE || last) return listen_fd;
    poll(nullptr, 0, 10);
  }
}

// Whether the configuration loads as start-up would load it (every file
// opened, every rule file read), tried in a child process so that nothing
// of the listener's changes; its messages go to the log in force.
bool configuration_loads(const char* path) {
  const pid_t pid = fork();
  if (pid < 0) {
    log_error_text(program_label + ": can't fork to read the configuration again: ", errno);
    return false;
  }
  if (pid == 0) {
    signal(SIGHUP, SIG_IGN);
    signal(SIGUSR1, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    settings = proxy_settings{};
    listen_spec.reset();
    forget_loaders();
    reset_aclfile_loader();
    std::_Exit(load_configuration(path, true) == 0 ? 0 : 1);
  }
  int status = 0;
  // A rule file too slow to read (a FIFO is refused, a huge list is not)
  // does not hold the listener for ever.
  for (int waited = 0;; waited += 10) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ended < 0 && errno != EINTR) return false;
    if (waited >= 60000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    usleep(10000);
  }
}

// The output file a directive names, as read again: a changed name opens
// the new file (a file no longer named is closed, the log going back to the
// standard output); when the new one cannot be opened the old one stays.
void replace_output(const char* word, std::optional<std::string>& name,
                    const std::optional<std::string>& before, FILE** stream, FILE* none) {
  if (name == before) return;
  FILE* fresh = none;
  if (name) {
    fresh = open_named_output(word, *name);
    if (fresh == nullptr) {
      log_printf("%s: the %s '%s' stays in force\n", program_label.c_str(), word,
                 before.value_or("").c_str());
      name = before;
      return;
    }
  }
  if (*stream != nullptr && *stream != stdout) fclose(*stream);
  *stream = fresh;
}

// The rule files the settings name, in the order they load.
std::vector<std::optional<std::string>> rule_file_names(const proxy_settings& s) {
  std::vector<std::optional<std::string>> names = {s.cookiefile_name, s.blockfile_name,
                                                   s.trustfile_name, s.forwardfile_name,
                                                   s.aclfile_name, s.inspectfile_name};
  for (const std::optional<std::string>& list : s.blocklist_names.items) names.push_back(list);
  return names;
}

// Loaders for the rule files the settings name, each file read now.
int load_rule_files() {
  reset_loaders();
  reset_aclfile_loader();
  register_configured_loaders();
  const int result = apply_loaders(nullptr);
  load_lists_in_background(true);
  return result;
}

// SIGHUP: the configuration file read again. When it loads (tried first in
// a child), its settings are in force for every connection accepted from
// now on; otherwise the running ones stay, with one line saying so. What a
// process started at start-up holds (the serving model, the local
// authority and the inspectfile) changes only at the next start. A changed
// listen address is bound anew, or refused with the old one kept.
int reload_configuration(int listen_fd) {
  if (running_configuration == nullptr) return listen_fd;
  const char* path = running_configuration;
  if (!configuration_loads(path)) {
    log_printf("%s: the configuration '%s' does not load; the running settings stay in force\n",
               program_label.c_str(), path);
    return listen_fd;
  }
  const proxy_settings before = settings;
  const std::optional<std::string> spec_before = listen_spec;
  const proxy_args_texts args_before = proxy_args;
  settings = proxy_settings{};
  listen_spec.reset();
  proxy_args.settings.clear();
  proxy_args.settings_started = false;
  FILE* file = open_configuration(path);
  const int problems = file == nullptr ? 1 : read_configuration(file);
  if (file != nullptr) fclose(file);
  if (problems > 0 || apply_listen_spec(listen_spec) != 0) {
    // Changed again since it was tried.
    settings = before;
    listen_spec = spec_before;
    proxy_args = args_before;
    log_printf("%s: the configuration '%s' does not load; the running settings stay in force\n",
               program_label.c_str(), path);
    return listen_fd;
  }
  // What processes started at start-up hold stays as it is.
  const auto keep = [&](auto member, const char* directive) {
    if (settings.*member == before.*member) return;
    log_printf("%s: %s changed: it takes effect at the next start\n", program_label.c_str(),
               directive);
    settings.*member = before.*member;
  };
  keep(&proxy_settings::fork_per_connection, "single-threaded");
  keep(&proxy_settings::fresh_child_per_connection, "fork-per-connection");
  keep(&proxy_settings::ca_dir, "ca-dir");
  keep(&proxy_settings::inspectfile_name, "inspectfile");
  add_default_wafer();

  replace_output("logfile", settings.logfile_name, before.logfile_name, &log_stream, stdout);
  replace_output("jarfile", settings.jarfile_name, before.jarfile_name, &jar_stream, nullptr);
  replace_output("accesslog", settings.accesslog_name, before.accesslog_name, &access_stream,
                 nullptr);
  if (rule_file_names(settings) != rule_file_names(before) && load_rule_files() != 0) {
    // A rule file changed since it was tried: the running rules come back.
    log_printf("%s: the rule files of '%s' do not load; the running ones stay in force\n",
               program_label.c_str(), path);
    for (std::optional<std::string> proxy_settings::*name :
         {&proxy_settings::cookiefile_name, &proxy_settings::blockfile_name,
          &proxy_settings::trustfile_name, &proxy_settings::forwardfile_name,
          &proxy_settings::aclfile_name})
      settings.*name = before.*name;
    settings.blocklist_names = before.blocklist_names;
    load_rule_files();
  }

  if (settings.listen_host != before.listen_host || settings.listen_port != before.listen_port) {
    int fresh = bind_listener(false);
    if (fresh < 0 && errno == EADDRINUSE && settings.listen_port == before.listen_port) {
      // Another host on the same port (127.0.0.1 to every interface): the
      // old socket holds the port, so it goes first.
      sock_close(listen_fd);
      listen_fd = -1;
      fresh = bind_listener_once_free(false);
    }
    if (fresh >= 0) {
      if (listen_fd >= 0) sock_close(listen_fd);
      listen_fd = fresh;
    } else {
      log_error_text(program_label + ": can't bind " + listen_host_text() + ":" +
                         std::to_string(settings.listen_port) + ": ",
                     errno);
      settings.listen_host = before.listen_host;
      settings.listen_port = before.listen_port;
      if (listen_fd < 0) listen_fd = bind_listener_once_free(true);
      if (listen_fd < 0) std::exit(1);  // not even the old address is there any more
      log_printf("%s: still listening on %s:%d\n", program_label.c_str(),
                 before.listen_host.value_or("0.0.0.0").c_str(), before.listen_port);
    }
  } else if (settings.request_timeout != before.request_timeout) {
    defer_accept(listen_fd, settings.request_timeout > 0 ? settings.request_timeout : 60);
  }
  // The workers forked from now on read the trust store as it is now and
  // give browsers tickets under a new key.
  if (process_leaves.door >= 0) make_tls_contexts();
  settings_replaced();
  log_printf("%s: configuration '%s' read again\n", program_label.c_str(), path);
  return listen_fd;
}

}  // namespace

void run_proxy(int argc, char** argv, const build_variant& variant) {
  begin_program(argc, argv, variant);
  const command_words words = sort_words(argc, argv);
  if (!words.options.empty()) std::exit(run_option(words));
  // A second word is a mistake to point out: taken silently, a misspelt
  // option or a second file would leave a live proxy running unasked.
  if (words.operands.size() > 1)
    std::exit(usage_failure(std::string("one configuration file only, not also '") +
                            words.operands[1] + "'"));
  running_configuration = words.operands.empty() ? nullptr : words.operands[0];
  if (load_configuration(running_configuration, false) != 0) std::exit(1);
  if (start_certificate_process() != 0) std::exit(1);
  add_default_wafer();

  const int listen_fd = bind_listener(true);
  if (listen_fd < 0) std::exit(1);

  record_versions();

  // Every worker's channel and every connection waiting for a worker is a
  // descriptor of the listener: with max-clients in the thousands, the usual
  // soft limit of 1024 would run out long before the processes do.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  install_listener_signals(listen_fd, reload_configuration);

  // From now on a large list that changes is read beside the version in
  // force, so that the loop goes on accepting meanwhile.
  load_lists_in_background(true);
  accept_loop();
}

}  // namespace mordane
