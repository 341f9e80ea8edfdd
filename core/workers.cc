// core/workers.cc: the listener's processes. Workers live across connections:
// the listener hands each accepted socket, with the browser's address, over a
// socket pair (SCM_RIGHTS) to an idle worker that holds the rule versions of
// that accept, or forks one; workers report themselves idle on one shared pipe.
#include "core/workers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/replies.h"
#include "core/request.h"

namespace mordane {

namespace {

using steady_clock = std::chrono::steady_clock;

// ---- signals -------------------------------------------------------------------

pid_t listener_pid = 0;
int listen_socket = -1;
// Written by the signal handlers so that a wait of the listener ends at once.
int wake_read = -1;
int wake_write = -1;
// Every worker writes one report here each time it is idle; the listener reads them.
int report_read = -1;
int report_write = -1;

volatile sig_atomic_t hangup_came = 0;
volatile sig_atomic_t reload_came = 0;  // SIGHUP, not SIGUSR1: read the configuration
reload_fn reloader = nullptr;
volatile sig_atomic_t child_ended = 0;
volatile sig_atomic_t end_signal = 0;
volatile sig_atomic_t serving_inline = 0;

// What a hang-up reopens: a copy of the name ("" for none), and the
// descriptor its stream writes to. The handler must not read the name from
// the settings: it runs while a reload replaces them, and in a child whose
// exit is destroying them (the listener signals a child until it is reaped),
// and a name read from freed memory would make a file of garbage bytes. A
// copy here has no destructor and changes only in note_output_files.
struct reopened_file {
  char path[PATH_MAX] = "";
  int fd = -1;
};
reopened_file reopened[3];  // the logfile, the jarfile, the accesslog

void wake_listener() {
  const int saved = errno;
  if (wake_write >= 0) (void)!write(wake_write, "w", 1);
  errno = saved;
}

// Opens the file by name in append mode (open_output_file: never blocking,
// a FIFO's reader may not be there yet) and puts it under the descriptor the
// stream writes to, so the stream goes on into the new file; the old one is
// kept when the name cannot be opened. Only async-signal-safe calls.
void reopen_by_name(const reopened_file& file) {
  if (file.path[0] == '\0' || file.fd < 0) return;
  const int fresh = open_output_file(file.path);
  if (fresh < 0) return;
  dup2(fresh, file.fd);
  close(fresh);
}

void reopen_files() {
  const int saved = errno;
  for (const reopened_file& file : reopened) reopen_by_name(file);
  errno = saved;
}

void on_hangup(int sig) {
  if (getpid() != listener_pid) {
    // A worker or child spends its time inside a connection, where no loop
    // looks at flags; it reopens its files at once, so the rest of the
    // connection writes to the new ones.
    reopen_files();
    return;
  }
  // The configuration is read between connections, also by a listener
  // that serves them itself.
  if (sig == SIGHUP) reload_came = 1;
  if (serving_inline) {
    reopen_files();
    return;
  }
  hangup_came = 1;
  wake_listener();
}

void on_child(int) {
  child_ended = 1;
  wake_listener();
}

void on_end(int sig) {
  if (getpid() != listener_pid || serving_inline) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  end_signal = sig;
  wake_listener();
}

void handle(int sig, void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

// What a hang-up reopens: the files the settings name, under the
// descriptors their streams write to. The hang-up signals wait meanwhile, so
// that a handler never reads a name half copied.
void note_output_files() {
  const auto note = [](const std::optional<std::string>& name, FILE* stream, FILE* none,
                       reopened_file& file) {
    // A name too long to copy could not have been opened either.
    const bool open = name && name->size() < sizeof file.path && stream != nullptr &&
                      stream != none;
    const std::size_t length = open ? name->size() : 0;
    if (open) std::memcpy(file.path, name->data(), length);
    file.path[length] = '\0';
    file.fd = open ? fileno(stream) : -1;
  };
  sigset_t hangups, before;
  sigemptyset(&hangups);
  sigaddset(&hangups, SIGHUP);
  sigaddset(&hangups, SIGUSR1);
  sigprocmask(SIG_BLOCK, &hangups, &before);
  note(settings.logfile_name, log_stream, stdout, reopened[0]);
  note(settings.jarfile_name, jar_stream, nullptr, reopened[1]);
  note(settings.accesslog_name, access_stream, nullptr, reopened[2]);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

void drain_wake() {
  char bytes[256];
  while (read(wake_read, bytes, sizeof bytes) > 0) {
  }
}

// ---- the processes ---------------------------------------------------------------

// parked: busy with a browser connection that waits, idle, for its next
// request; the listener may hand it a new connection, for which it gives the
// idle one up.
enum class worker_state { free, starting, idle, busy, parked, leaving };

// An accepted connection that no process has taken yet: its record (busy,
// holding the rule versions of its accept) and its socket, which the
// listener keeps until a worker has said that it took the connection.
struct waiting_connection {
  conn_state* conn;
  unique_fd fd;
  bool header_in = false;  // its request header had come by its request-timeout
};

struct worker {
  worker_state state = worker_state::free;
  pid_t pid = 0;
  int channel = -1;  // the listener's end of the socket pair; -1 once closed
  std::uint32_t serial = 0;
  rule_versions versions;
  // Sent over the channel, not yet reported taken: should the worker end
  // first (it was killed the moment it was idle), another process gets it.
  std::optional<waiting_connection> handed;
};

// What a worker writes on the report pipe: it is idle, it has taken the
// connection sent to it, or its connection begins (parked) or ends
// (unparked) to wait idle for the browser's next request.
enum class report_kind : std::uint32_t { idle, taken, parked, unparked };
struct idle_report {
  std::uint32_t slot;
  std::uint32_t serial;
  report_kind kind = report_kind::idle;
};

// What goes with the descriptor of a connection handed over.
struct handoff {
  net_address addr;
  char text[INET6_ADDRSTRLEN];  // address_text
  std::int64_t arrival;  // conn_state::arrival, steady clock ticks
};

std::vector<worker> workers;
std::vector<std::uint32_t> idle_list;  // slots, the most recently idle last
// Accepted connections waiting for a process, the oldest first.
std::deque<waiting_connection> waiting;
int live = 0;                          // workers forked and not yet reaped
int idle_count = 0;
int starting_count = 0;
int parked_count = 0;
std::uint32_t next_serial = 1;
rule_versions current;  // the versions of the latest accepted connection
bool have_current = false;

// fork-per-connection: the children serving a connection, and those whose
// connection waits idle for its next request (they report it with this slot
// and their pid as serial; a SIGUSR2 makes one give its connection up).
std::unordered_set<pid_t> children;
std::unordered_set<pid_t> parked_children;
constexpr std::uint32_t child_slot = UINT32_MAX;

void set_state(worker& w, worker_state state) {
  if (w.state == worker_state::idle) --idle_count;
  if (w.state == worker_state::starting) --starting_count;
  if (w.state == worker_state::parked) --parked_count;
  w.state = state;
  if (state == worker_state::idle) ++idle_count;
  if (state == worker_state::starting) ++starting_count;
  if (state == worker_state::parked) ++parked_count;
}

// Closes the worker's channel: it ends once it has finished what it serves.
void retire(worker& w) {
  if (w.channel >= 0) sock_close(w.channel);
  w.channel = -1;
  w.versions = rule_versions{};
  set_state(w, worker_state::leaving);
}

void take_reports();

companion_process companion;
// What the listener's waits watch for the companion (watch_for_companion).
int companion_fd = -1;
steady_clock::time_point companion_due = steady_clock::time_point::max();

void process_ended(pid_t pid, int status) {
  parked_children.erase(pid);
  if (children.erase(pid) > 0) return;
  for (worker& w : workers) {
    if (w.state == worker_state::free || w.pid != pid) continue;
    if (w.handed) {
      // A report written before the worker ended is in the pipe by now.
      take_reports();
      if (w.handed) {
        waiting.push_front(std::move(*w.handed));
        w.handed.reset();
      }
    }
    if (w.channel >= 0) sock_close(w.channel);
    w.channel = -1;
    w.versions = rule_versions{};
    w.pid = 0;
    set_state(w, worker_state::free);
    --live;
    return;
  }
  if (companion.ended != nullptr) companion.ended(pid, status);
}

void reap() {
  child_ended = 0;
  pid_t pid;
  int status;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) process_ended(pid, status);
}

void signal_all(int sig) {
  for (const pid_t pid : children) kill(pid, sig);
  for (const worker& w : workers)
    if (w.state != worker_state::free) kill(w.pid, sig);
}

bool anyone_left() { return !children.empty() || live > 0; }

// Ends every process the listener started (SIGTERM, SIGKILL for any still
// there after a second), then the listener itself by the same signal.
[[noreturn]] void shut_down(int sig) {
  companion = {};  // a companion that ends now (the same signal) stays ended
  signal_all(SIGTERM);
  for (int waited = 0; anyone_left() && waited < 1000; waited += 10) {
    reap();
    if (anyone_left()) usleep(10000);
  }
  if (anyone_left()) {
    signal_all(SIGKILL);
    for (int waited = 0; anyone_left() && waited < 1000; waited += 10) {
      reap();
      if (anyone_left()) usleep(10000);
    }
  }
  signal(sig, SIG_DFL);
  raise(sig);
  std::_Exit(128 + sig);
}

void act_on_signals() {
  if (end_signal != 0) shut_down(end_signal);
  if (hangup_came) {
    hangup_came = 0;
    reopen_files();
    signal_all(SIGHUP);
  }
  if (reload_came && !serving_inline && reloader != nullptr) {
    reload_came = 0;
    listen_socket = reloader(listen_socket);
  }
  if (child_ended) reap();
  if (companion.turn != nullptr) companion.turn();
}

// The connection handed to w has been taken: the listener's copy of its
// socket closes and its record is finished.
void handed_taken(worker& w) {
  if (!w.handed) return;
  w.handed->conn->busy = 0;
  w.handed.reset();
}

// Reads every report waiting on the pipe: a worker that reported idle is
// idle, one that reported taken holds its connection.
void take_reports() {
  idle_report reports[64];
  for (;;) {
    const ssize_t n = read(report_read, reports, sizeof reports);
    if (n <= 0) return;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(idle_report); ++i) {
      const idle_report& r = reports[i];
      if (r.slot == child_slot) {
        const pid_t pid = static_cast<pid_t>(r.serial);
        if (r.kind == report_kind::parked && children.count(pid) > 0) parked_children.insert(pid);
        if (r.kind == report_kind::unparked) parked_children.erase(pid);
        continue;
      }
      if (r.slot >= workers.size()) continue;
      worker& w = workers[r.slot];
      if (w.serial != r.serial) continue;  // from a worker that has gone
      if (r.kind == report_kind::taken) {
        handed_taken(w);
        continue;
      }
      if (r.kind == report_kind::parked) {
        if (w.state == worker_state::busy) set_state(w, worker_state::parked);
        continue;
      }
      if (r.kind == report_kind::unparked) {
        if (w.state == worker_state::parked) set_state(w, worker_state::busy);
        continue;
      }
      if (w.state != worker_state::busy && w.state != worker_state::starting &&
          w.state != worker_state::parked)
        continue;
      set_state(w, worker_state::idle);
      idle_list.push_back(r.slot);
    }
  }
}

// The most recently idle worker, taken off the list; nullptr when none is idle.
worker* pop_idle() {
  if (idle_count == 0) take_reports();
  while (!idle_list.empty()) {
    const std::uint32_t slot = idle_list.back();
    idle_list.pop_back();
    if (workers[slot].state == worker_state::idle) return &workers[slot];
  }
  return nullptr;
}

// A worker whose connection waits idle for the browser's next request,
// holding the current versions; nullptr when none is.
worker* find_parked() {
  if (parked_count == 0) return nullptr;
  for (worker& w : workers)
    if (w.state == worker_state::parked && same_versions(w.versions, current)) return &w;
  return nullptr;
}

int spare_count() { return std::min(spare_workers, settings.max_clients); }

// ---- in the new process --------------------------------------------------------

// What every process the listener forks does first: its own signal handling,
// the end that comes with the listener's, and none of the listener's
// descriptors (the listening socket, the signal pipe, the other workers'
// channels, whose copies would keep a retired worker from seeing its end).
void become_child() {
  signal(SIGCHLD, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Its own process name, so that "pgrep -x mordane" finds the listener alone.
  prctl(PR_SET_NAME, "mordane-worker");
  if (getppid() != listener_pid) std::_Exit(0);  // the listener ended meanwhile
  sock_close(listen_socket);
  sock_close(wake_read);
  sock_close(wake_write);
  wake_read = wake_write = -1;
  sock_close(report_read);
  if (companion.in_child != nullptr) companion.in_child();
  for (worker& w : workers) {
    if (w.channel >= 0) sock_close(w.channel);
    // The sockets of connections the listener still holds are its own.
    if (w.handed) sock_close(w.handed->fd.release());
  }
  for (waiting_connection& entry : waiting) sock_close(entry.fd.release());
  workers.clear();
  idle_list.clear();
  waiting.clear();
  children.clear();
}

// Drops the records of the inherited conn_list but conn (which may be
// nullptr): they, and their rule references, belong to the listener.
void keep_only(const conn_state* conn) {
  conn_list.remove_if([conn](const std::unique_ptr<conn_state>& record) {
    return record.get() != conn;
  });
}

// The next connection from the listener into *fd and *peer; false when the
// listener closed the channel (the worker retires) or the channel failed.
bool receive_connection(int channel, int* fd, handoff* peer) {
  for (;;) {
    bool truncated;
    const long n = receive_with_descriptor(channel, peer, sizeof *peer, fd, &truncated);
    if (n <= 0) {
      if (*fd >= 0) close(*fd);
      return false;
    }
    if (n == static_cast<long>(sizeof *peer) && !truncated && *fd >= 0) {
      peer->text[sizeof peer->text - 1] = '\0';
      return true;
    }
    if (*fd >= 0) close(*fd);  // nothing the listener sends
  }
}

// Writes one report to the listener; false when it cannot be written (the
// listener is gone).
bool report(const idle_report& self, report_kind kind) {
  idle_report message = self;
  message.kind = kind;
  ssize_t written;
  do {
    written = write(report_write, &message, sizeof message);
  } while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(sizeof message);
}

// Tells the listener that this worker takes a connection.
bool report_idle(const idle_report& self) { return report(self, report_kind::idle); }

// This worker, for the reports of its idle waits.
idle_report worker_self = {};
int worker_channel = -1;

void report_parked() { report(worker_self, report_kind::parked); }
void report_unparked() { report(worker_self, report_kind::unparked); }

// Whether the listener has handed this worker a connection already (it took
// the worker's idle connection back for a new browser): the worker is busy
// with it, not idle.
bool connection_waiting(int channel) {
  pollfd side = {.fd = channel, .events = POLLIN, .revents = 0};
  return poll(&side, 1, 0) > 0 && (side.revents & POLLIN) != 0;
}

// Serves conn as serve_one does, but reports the worker idle before the
// sockets close: a browser that opens its next connection the moment this
// one ends then finds this worker idle instead of making the listener fork
// another. What comes meanwhile waits in the channel until the closes are done.
bool serve_and_report(conn_state& conn, const idle_report& self, bool last) {
  relay_request(conn);
  const bool handed = !last && connection_waiting(worker_channel);
  const bool reported = !last && (handed || report_idle(self));
  end_connection(conn);
  return reported;
}

// A worker's life: the connection it was forked for, if any, then one
// connection after the other as the listener hands them over, each in a
// record of its own that goes with the connection, so nothing of one
// connection (its lists, buffers, cookie flags, referrer) reaches the next.
// What stays is what the versions hold, such as compiled expressions.
[[noreturn]] void worker_main(int channel, idle_report self, conn_state* first,
                              const rule_versions versions) {
  int served = 0;
  keep_only(first);
  // While a connection waits idle for its next request, the listener knows
  // it, and may take it back through the channel.
  worker_self = self;
  worker_channel = channel;
  idle_hooks = {.parked = report_parked, .unparked = report_unparked, .reclaim_fd = channel};
  if (first != nullptr) {
    const bool reported = serve_and_report(*first, self, ++served >= worker_connection_limit);
    conn_list.clear();
    if (!reported) std::exit(0);
  } else if (!report_idle(self)) {
    std::exit(0);
  }
  for (;;) {
    int fd = -1;
    handoff peer = {};
    if (!receive_connection(channel, &fd, &peer)) std::exit(0);
    // Before a byte of it is read: until the listener has this, it keeps the
    // socket and hands it to another process should this one end.
    report(self, report_kind::taken);
    auto conn = std::make_unique<conn_state>();
    conn->busy = 1;
    conn->client_fd = fd;
    conn->server_fd = -1;
    conn->client_addr_text = peer.text;
    conn->client_addr = peer.addr;
    conn->arrival = steady_clock::time_point(steady_clock::duration(peer.arrival));
    give_versions(*conn, versions);
    const bool reported = serve_and_report(*conn, self, ++served >= worker_connection_limit);
    conn.reset();
    if (!reported) std::exit(0);  // retired after its last connection
  }
}

// ---- forking -------------------------------------------------------------------

// After a fork failure: the browser is told, and the listener waits for a
// process to be idle or to end before it accepts again.
void fork_failed(conn_state& conn, unique_fd& accepted, int err) {
  log_error_text(program_label + ": can't fork: ", err);
  sock_write(conn.client_fd, program_label + ": can't fork: errno = " + std::to_string(err));
  accepted.reset();
  conn.busy = 0;
  wait_for_processes(1000);
}

// Forks a worker holding the current versions; it serves first (when given)
// before it takes connections from the listener. false when fork failed.
bool fork_worker(conn_state* first, unique_fd* accepted) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  std::uint32_t slot = 0;
  while (slot < workers.size() && workers[slot].state != worker_state::free) ++slot;
  if (slot == workers.size()) workers.emplace_back();
  const idle_report self = {.slot = slot, .serial = next_serial++};

  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    close(pair[0]);
    close(pair[1]);
    errno = err;
    return false;
  }
  if (pid == 0) {
    close(pair[0]);
    const rule_versions versions = current;
    become_child();
    current = rule_versions{};
    worker_main(pair[1], self, first, versions);
  }
  close(pair[1]);
  worker& w = workers[slot];
  w.pid = pid;
  w.channel = pair[0];
  w.serial = self.serial;
  w.versions = current;
  set_state(w, first != nullptr ? worker_state::busy : worker_state::starting);
  ++live;
  if (first != nullptr) {
    accepted->reset();
    first->busy = 0;
  }
  return true;
}

// fork-per-connection: a fresh child serves conn and ends.
// In a fresh child: the SIGUSR2 of the listener makes the idle connection go.
int reclaim_write = -1;
void on_reclaim(int) {
  const int saved = errno;
  if (reclaim_write >= 0) (void)!write(reclaim_write, "r", 1);
  errno = saved;
}

void child_parked() { report({.slot = child_slot, .serial = static_cast<std::uint32_t>(getpid())},
                             report_kind::parked); }
void child_unparked() {
  report({.slot = child_slot, .serial = static_cast<std::uint32_t>(getpid())},
         report_kind::unparked);
}

void fork_child(conn_state& conn, unique_fd& accepted) {
  const pid_t pid = fork();
  if (pid < 0) {
    fork_failed(conn, accepted, errno);
    return;
  }
  if (pid == 0) {
    become_child();
    parked_children.clear();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      reclaim_write = ends[1];
      handle(SIGUSR2, on_reclaim, SA_RESTART);
      idle_hooks = {.parked = child_parked, .unparked = child_unparked, .reclaim_fd = ends[0]};
    }
    keep_only(&conn);
    serve_one(conn);
    // No destructor of this frame runs; serve_one has closed the sockets and
    // the log and jar streams hold no buffered bytes.
    std::exit(0);
  }
  children.insert(pid);
  conn.busy = 0;
  accepted.reset();
}

bool send_connection(worker& w, const conn_state& conn) {
  handoff peer = {};
  peer.addr = conn.client_addr;
  peer.arrival = conn.arrival.time_since_epoch().count();
  std::strncpy(peer.text, conn.client_addr_text.c_str(), sizeof peer.text - 1);
  return send_with_descriptor(w.channel, &peer, sizeof peer, conn.client_fd) ==
         static_cast<long>(sizeof peer);
}

// When the request-timeout of a waiting connection ends; max() for none.
steady_clock::time_point waiting_deadline(const waiting_connection& entry) {
  if (settings.request_timeout <= 0 || entry.header_in) return steady_clock::time_point::max();
  return entry.conn->arrival + std::chrono::seconds(settings.request_timeout);
}

// Milliseconds until the next request-timeout of a waiting connection ends,
// at most bound_ms (-1: no bound).
int until_next_deadline(int bound_ms) {
  steady_clock::time_point next = companion_due;
  for (const waiting_connection& entry : waiting) next = std::min(next, waiting_deadline(entry));
  if (next == steady_clock::time_point::max()) return bound_ms;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(next - steady_clock::now()).count();
  const int ms = static_cast<int>(std::clamp<long long>(left + 1, 0, INT_MAX));
  return bound_ms < 0 ? ms : std::min(ms, bound_ms);
}

// Whether the browser's whole request header waits unread in the socket
// (or the browser ended, or sent more than a header may hold: the worker
// answers that).
bool header_has_come(int fd) {
  std::string bytes(header_limit, '\0');
  const ssize_t n = recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return n == 0;
  bytes.resize(static_cast<std::size_t>(n));
  return bytes.size() == header_limit || bytes.find("\n\r\n") != std::string::npos ||
         bytes.find("\n\n") != std::string::npos;
}

// Closes, as a worker would, the waiting connections whose request header
// has not come within request-timeout of their arrival; one whose header
// has come waits on for a worker.
void expire_waiting() {
  const steady_clock::time_point now = steady_clock::now();
  for (auto entry = waiting.begin(); entry != waiting.end();) {
    if (waiting_deadline(*entry) > now) {
      ++entry;
    } else if (header_has_come(entry->fd.get())) {
      entry->header_in = true;
      ++entry;
    } else {
      log_request_late();
      entry->conn->busy = 0;
      entry = waiting.erase(entry);
    }
  }
}

// How many accepted connections may wait for a worker in the listener, where
// their time counts from their arrival; beyond them, connections wait in the
// kernel's queue. Each holds a descriptor, as does each worker's channel.
std::size_t waiting_limit = 0;
constexpr std::size_t most_waiting = 4096;

void set_waiting_limit() {
  rlimit files = {};
  const long long descriptors =
      getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
          ? static_cast<long long>(files.rlim_cur)
          : static_cast<long long>(most_waiting) * 4;
  // The channels and the connections handed and not yet reported taken,
  // and a few for the log, the pipes and the listening socket.
  const long long left = descriptors - 2LL * settings.max_clients - 64;
  waiting_limit = static_cast<std::size_t>(std::clamp<long long>(left, 16, most_waiting));
}

// Gives the waiting connections, oldest first, to idle workers or to
// workers forked for them (with fork-per-connection, to fresh children), as
// far as max-clients allows.
void dispatch_waiting() {
  while (!waiting.empty()) {
    waiting_connection& next = waiting.front();
    if (serving() == serving_model::fresh_child) {
      if (static_cast<int>(children.size()) >= settings.max_clients) {
        // Every child is busy: one whose connection waits idle gives it up,
        // and its end makes room.
        if (!parked_children.empty()) {
          const pid_t pid = *parked_children.begin();
          parked_children.erase(parked_children.begin());
          kill(pid, SIGUSR2);
        }
        return;
      }
      waiting_connection entry = std::move(next);
      waiting.pop_front();
      fork_child(*entry.conn, entry.fd);
      continue;
    }
    worker* w = pop_idle();
    if (w == nullptr && live >= settings.max_clients) {
      // Every process is busy: a connection that only waits idle for its
      // next request gives its worker up for the new browser.
      w = find_parked();
      if (w == nullptr) return;
    }
    if (w != nullptr) {
      if (!send_connection(*w, *next.conn)) {
        retire(*w);  // gone meanwhile; it is reaped when its end is reported
        continue;
      }
      set_state(*w, worker_state::busy);
      w->handed = std::move(next);
      waiting.pop_front();
      continue;
    }
    waiting_connection entry = std::move(next);
    waiting.pop_front();
    if (!fork_worker(entry.conn, &entry.fd)) fork_failed(*entry.conn, entry.fd, errno);
  }
}

}  // namespace

void keep_companion(companion_process hooks) { companion = hooks; }

void watch_for_companion(int fd, steady_clock::time_point due) {
  companion_fd = fd;
  companion_due = due;
}

void install_listener_signals(int listen_fd, reload_fn reload) {
  listener_pid = getpid();
  listen_socket = listen_fd;
  reloader = reload;
  set_waiting_limit();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read = ends[0];
    wake_write = ends[1];
  }
  if (pipe2(ends, O_CLOEXEC) == 0) {
    report_read = ends[0];
    report_write = ends[1];
    fcntl(report_read, F_SETFL, fcntl(report_read, F_GETFL) | O_NONBLOCK);
  }
  note_output_files();
  // A write to a socket whose peer has gone fails instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // SIGUSR1 is the other signal log rotation tools send for the same purpose.
  handle(SIGHUP, on_hangup, SA_RESTART);
  handle(SIGUSR1, on_hangup, SA_RESTART);
  handle(SIGCHLD, on_child, SA_RESTART | SA_NOCLDSTOP);
  handle(SIGTERM, on_end, 0);
  handle(SIGINT, on_end, 0);
}

bool room_for_connection() {
  act_on_signals();
  if (serving() == serving_model::in_listener) return true;
  // Each turn: a connection reported taken is closed here at once, since the
  // browser sees its end only once the worker and the listener have closed it.
  take_reports();
  dispatch_waiting();
  expire_waiting();
  return waiting.size() < waiting_limit;
}

void wait_for_processes(int timeout_ms) {
  pollfd watch[3] = {{.fd = wake_read, .events = POLLIN, .revents = 0},
                     {.fd = report_read, .events = POLLIN, .revents = 0},
                     {.fd = companion_fd, .events = POLLIN, .revents = 0}};
  if (poll(watch, 3, until_next_deadline(timeout_ms)) > 0 && (watch[0].revents & POLLIN))
    drain_wake();
  act_on_signals();
}

void nothing_to_accept(int listen_fd) {
  act_on_signals();
  const bool workers_kept = serving() == serving_model::workers;
  if (workers_kept && have_current) {
    // Reports not read yet would make busy workers of idle ones.
    take_reports();
    if (idle_count + starting_count < spare_count() && live < settings.max_clients &&
        fork_worker(nullptr, nullptr))
      return;  // the next turn looks for a connection again first
  }
  pollfd watch[4] = {{.fd = listen_fd, .events = POLLIN, .revents = 0},
                     {.fd = wake_read, .events = POLLIN, .revents = 0},
                     {.fd = workers_kept ? report_read : -1, .events = POLLIN, .revents = 0},
                     {.fd = companion_fd, .events = POLLIN, .revents = 0}};
  const int ready = poll(watch, 4, until_next_deadline(1000));
  if (ready > 0 && (watch[1].revents & POLLIN)) drain_wake();
  if (ready > 0 && (watch[2].revents & POLLIN)) take_reports();
  if (ready == 0 && workers_kept) {
    // A quiet second: of the idle workers beyond the spare ones, an eighth
    // (at least one) ends, those idle the longest; the hundreds a busy page
    // made are gone within a minute.
    take_reports();
    int surplus = idle_count - spare_count();
    for (int ending = std::max(1, surplus / 8); surplus > 0 && ending > 0; --surplus, --ending) {
      const auto slot = std::find_if(idle_list.begin(), idle_list.end(), [](std::uint32_t s) {
        return workers[s].state == worker_state::idle;
      });
      if (slot == idle_list.end()) break;
      retire(workers[*slot]);
      idle_list.erase(slot);
    }
  }
  act_on_signals();
}

void hand_over(conn_state& conn, unique_fd& accepted) {
  const rule_versions versions = versions_of(conn);
  if (serving() == serving_model::workers &&
      (!have_current || !same_versions(versions, current))) {
    // A rule file changed: the workers holding the old versions take no new
    // connection; the idle ones end now, the busy ones after their connection.
    current = versions;
    have_current = true;
    for (worker& w : workers)
      if (w.state != worker_state::free && w.state != worker_state::leaving &&
          !same_versions(w.versions, current))
        retire(w);
  }
  waiting.push_back({.conn = &conn, .fd = std::move(accepted)});
  dispatch_waiting();
}

void serve_inline(conn_state& conn) {
  // A browser waiting to be accepted takes the place of an idle connection.
  idle_hooks.reclaim_fd = listen_socket;
  serving_inline = 1;
  act_on_signals();
  serve_one(conn);
  serving_inline = 0;
}

int listening_socket() { return listen_socket; }

void settings_replaced() {
  note_output_files();
  have_current = false;
  for (worker& w : workers)
    if (w.state != worker_state::free && w.state != worker_state::leaving) retire(w);
}

int live_processes() { return live + static_cast<int>(children.size()); }

}  // namespace mordane
