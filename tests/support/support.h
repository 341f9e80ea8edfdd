// tests/support/support.h: what unit and end-to-end tests alike need around the
// code under test: a temporary folder of their own, whole files, loopback ports
// and sockets, and the programs they start.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mordane::support {

// ---- files and folders --------------------------------------------------------

// A fresh folder under $TMPDIR (or /tmp), named prefix-XXXXXX and removed with
// its contents when the owner goes out of scope. When it cannot be made, the
// test fails (ADD_FAILURE) and path() is empty.
class temp_dir {
 public:
  explicit temp_dir(std::string_view prefix = "mordane-test");
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file's contents; false when it cannot be written.
bool write_file(const std::string& path, std::string_view bytes);
// The lines of text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// True when text begins with a time as the logs write it: "2026-12-24 14:10:59.913 ".
bool starts_with_stamp(std::string_view text);

// ---- loopback ---------------------------------------------------------------------

// A TCP port on host (dotted IPv4) that nothing listened on a moment ago (bound
// to port 0, then closed), or 0 when no socket could be bound. Another process
// may take it in between: callers retry on a bind failure.
int free_port(const std::string& host = "127.0.0.1");

// A TCP port that refuses connections for as long as this lives, on every
// loopback address of both families. A socket bound to it on the wildcard
// address (the IPv6 one, taking IPv4 too; the IPv4 one without IPv6) and never
// listening holds it: a connect gets ECONNREFUSED, no other socket can bind it
// (SO_REUSEADDR or not), and the kernel gives it to no connection as its source
// port. A port free_port gave and that was left unused has none of this: any
// other test of the suite, or the proxy's own outgoing connection, can take it.
// When no socket can be bound the test fails (ADD_FAILURE) and port() is 0.
class refused_port {
 public:
  refused_port();
  ~refused_port();
  refused_port(const refused_port&) = delete;
  refused_port& operator=(const refused_port&) = delete;
  int port() const { return port_; }
  // host:port, as a URL or a log line names it.
  std::string authority(const std::string& host = "127.0.0.1") const {
    return host + ":" + std::to_string(port_);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The local port of socket fd (IPv4 or IPv6), or -1 when it has none.
int bound_port(int fd);
// true when fd has something to read (or has reached its end) within timeout_ms.
bool readable_within(int fd, int timeout_ms);
// The local IPv4 address (host byte order) of a socket that process pid listens on
// at port, or nullopt when it has none (read from /proc, without connecting). With
// AF_INET6, an IPv6 socket's, of which the last 32 bits are given.
std::optional<std::uint32_t> listening_address(pid_t pid, int port, int family = AF_INET);

// ---- processes ------------------------------------------------------------------

// The bound of every wait for a program, in milliseconds.
inline constexpr int wait_ms = 10000;

// How to start a program: the file to execute and its argument words, argv[0]
// (the invocation name) included; with no path, argv[0] is searched in PATH.
// Standard input is /dev/null; no_proxy and NO_PROXY are removed from the
// environment.
struct command {
  std::string path = {};
  std::vector<std::string> argv = {};
};

// Where a program's output goes: standard output to out_path, standard error to
// err_path, or to out_path too when err_path is empty. The files are emptied
// first, unless append is set.
struct output_files {
  std::string out_path = {};
  std::string err_path = {};
  bool append = false;
};

// One program started in the background, in a process group of its own (its
// children go with it). Stopped by its PID on stop() or destruction: SIGTERM to
// the group, a bounded wait, SIGKILL, then whatever is left of the group gets
// SIGKILL and the program is reaped.
class process {
 public:
  process() = default;
  ~process() { stop(); }
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  // Starts cmd (stopping the program started before); false (errno set) when an
  // output file cannot be opened or fork fails. A program that cannot be
  // executed exits with status 127 and says so on its standard error.
  bool start(const command& cmd, const output_files& files);
  pid_t pid() const { return pid_; }
  // True while the program has not ended (an ended one is not reaped here, so
  // its process group cannot be taken by another while it is signalled).
  bool running() const;
  // The exit status once it has ended (128 + signal when killed), else nullopt;
  // reaps it.
  std::optional<int> exit_status();
  // Waits (at most timeout_ms) until the program listens on port; false when it
  // ended or the time ran out.
  bool wait_listening(int port, int timeout_ms = wait_ms);
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A program run to its end.
struct run_result {
  int status = -1;         // exit status; 128 + signal when killed; -1 on time-out
  bool timed_out = false;  // killed after the time limit
  std::string out;         // standard output (and standard error with streams::together)
  std::string err;         // standard error
};

enum class streams { separate, together };

// Runs the command until it ends or timeout_ms passes (then it is killed), its
// output captured in files of dir named after tag.
run_result run_to_completion(const command& cmd, const temp_dir& dir, int timeout_ms = wait_ms,
                             std::string_view tag = "run", streams how = streams::separate);

}  // namespace mordane::support
