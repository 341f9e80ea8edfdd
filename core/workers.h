// core/workers.h: the listener's processes: long-lived workers that take
// accepted connections over a socket pair, their idle list and rule versions,
// retiring and replacing them, the fresh child per connection of
// fork-per-connection, the bound of max-clients, and the signals.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/records.h"

namespace mordane {


// A worker retires (ends, and is replaced when needed) after this many connections.
inline constexpr int worker_connection_limit = 10000;
// Idle workers kept ready, forked while the listener has nothing to accept.
inline constexpr int spare_workers = 4;

// What SIGHUP does in the listener besides reopening the files: reads the
// configuration again (start-up's), given the listening socket in force;
// returns the one in force afterwards (a changed listen address binds anew).
using reload_fn = int (*)(int listen_fd);
// Installs the signal handling of the listener: SIGHUP and SIGUSR1 reopen the
// logfile, the jarfile and the accesslog by name (in every process the
// listener started, too); SIGHUP then has the listener call reload, between
// connections; SIGTERM and SIGINT end the listener and every process it
// started; ended processes are reaped. Call once, after start-up, before the
// accept loop.
void install_listener_signals(int listen_fd, reload_fn reload);
// The listening socket in force.
int listening_socket();
// A process the listener keeps beside the workers (the certificate process).
struct companion_process {
  // Told of every ended process that was neither worker nor fresh child, with
  // its waitpid status (it starts the companion again when it was that).
  void (*ended)(pid_t pid, int status) = nullptr;
  // Runs in every worker and fresh child right after the fork: closes what
  // only the listener holds of the companion.
  void (*in_child)() = nullptr;
  // Runs on every turn of the listener's loop, after ended processes are
  // reaped: starts the companion again when that is due.
  void (*turn)() = nullptr;
};
void keep_companion(companion_process hooks);
// Until called again, the listener's waits end (and the companion's turn
// comes) also when fd is readable (-1: no descriptor) and at due (max(): no
// time).
void watch_for_companion(int fd, std::chrono::steady_clock::time_point due);
// The settings were read again: the workers forked with the old ones take no
// new connection (the idle ones end now, the busy ones after their
// connections), and a hang-up reopens the files the new settings name.
void settings_replaced();

// Reaps ended processes, acts on the signals that came, hands waiting
// connections on, and reports whether a connection may be accepted now (none
// waiting, and a worker idle or room for a process under max-clients). Ends
// the program on SIGTERM or SIGINT.
bool room_for_connection();
// Waits, bounded by timeout_ms (-1: no bound), until a worker reports idle,
// a process ends or a signal comes; then returns.
void wait_for_processes(int timeout_ms);
// The listener has nothing to accept: keeps a few idle workers ready, then
// waits until the listening socket is readable, a signal comes, or a second
// passes (then one idle worker beyond the spare ones retires).
void nothing_to_accept(int listen_fd);

// Hands conn (busy, its rule versions set, its socket owned by accepted) to an
// idle worker, or to a worker forked for it, or with fork-per-connection to a
// fresh child; at max-clients it waits, with the listener, for a process to
// be idle or to end (room_for_connection hands it on, or closes it once its
// request-timeout from its arrival has passed without a header). A worker
// reports each connection taken before it reads from it; until then the
// listener keeps the socket and conn busy, and a worker that ends first
// leaves the connection to another. A fork failure answers the browser with "can't fork" and waits
// for a process to be idle or to end.
void hand_over(conn_state& conn, unique_fd& accepted);
// Serves conn in the listener itself ("single-threaded"); a SIGTERM or SIGINT
// that comes meanwhile ends the program at once.
void serve_inline(conn_state& conn);

// The processes the listener started and that have not ended yet.
int live_processes();

}  // namespace mordane
