// tests/support/peers.cc: starting and stopping the real SOCKS servers and the parent
// proxy that the end-to-end tests use, each with its own files in a temp folder.
#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace mordane::peers {
namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

// How long a program gets to end after SIGTERM, and again after SIGKILL.
constexpr milliseconds stop_bound{5000};
// How long a peer gets to start listening; sshd and ssh together need the most.
constexpr milliseconds start_bound{15000};
// Starting again on a fresh port covers another program taking the free port first.
constexpr int start_attempts = 3;

// Whether pid has ended, without reaping it: a zombie keeps its PID and its
// process group from being reused while the group is still signalled.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == pid;
}

bool wait_ended(pid_t pid, milliseconds bound) {
  const auto deadline = clock_type::now() + bound;
  while (!has_ended(pid)) {
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// SIGTERM, bounded wait, SIGKILL, bounded wait; then the rest of the process
// group, and the reaping. Returns the wait status, or -1 when it never ended.
int end_process(pid_t pid) {
  if (!has_ended(pid)) {
    kill(pid, SIGTERM);
    if (!wait_ended(pid, stop_bound)) {
      kill(pid, SIGKILL);
      wait_ended(pid, stop_bound);
    }
  }
  kill(-pid, SIGKILL);  // helpers it forked that did not leave its group
  int status = 0;
  if (has_ended(pid) && waitpid(pid, &status, 0) == pid) return status;
  return -1;
}

// Forks argv into a process group of its own, stdin from /dev/null, stdout and
// stderr to out_fd. Everything the child needs is prepared before the fork,
// since the tests have threads and the child may only make async-signal-safe
// calls until exec.
pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return -1;
  static const char exec_failed[] = "exec failed: ";

  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // Ignored signals survive exec; these programs expect the defaults.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    close_range(3, ~0U, 0);  // the tests' own sockets stay out of the peers
    execvp(args[0], args.data());
    const int err = errno;
    ssize_t ignored = write(2, exec_failed, sizeof exec_failed - 1);
    ignored = write(2, args[0], strlen(args[0]));
    ignored = write(2, " ", 1);
    const char* text = strerror(err);  // glibc's table: no allocation
    ignored = write(2, text, strlen(text));
    ignored = write(2, "\n", 1);
    (void)ignored;
    _exit(127);
  }
  const int err = errno;
  close(null_fd);
  if (pid > 0) setpgid(pid, pid);  // also here, so a kill of the group cannot miss
  errno = err;
  return pid;
}

bool parse_ipv4(const std::string& host, int port, sockaddr_in* addr) {
  *addr = {};
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1;
}

using support::write_file;

std::string user_name() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

// Waits until the file at path holds text; false when bound passes or proc ends.
bool wait_for_text(const std::string& path, const std::string& text, milliseconds bound,
                   const peer_process& proc) {
  const auto deadline = clock_type::now() + bound;
  for (;;) {
    if (read_file(path).find(text) != std::string::npos) return true;
    if (!proc.running() || clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

}  // namespace

bool peer_process::start(const std::vector<std::string>& argv, const std::string& log_path) {
  stop();
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return false;
  pid_ = spawn(argv, log_fd);
  const int err = errno;
  close(log_fd);
  errno = err;
  return pid_ > 0;
}

bool peer_process::running() const { return pid_ > 0 && !has_ended(pid_); }

void peer_process::stop() {
  if (pid_ <= 0) return;
  end_process(pid_);
  pid_ = -1;
}

run_result run_command(const std::vector<std::string>& argv, milliseconds bound) {
  run_result result;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = spawn(argv, pipe_fds[1]);
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return result;
  }
  const auto deadline = clock_type::now() + bound;
  bool in_time = true;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) {
      in_time = false;
      break;
    }
    pollfd pfd{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
    const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) in_time = false;
    if (ready <= 0) break;
    const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output: every writer has closed it
    result.output.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  if (in_time) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
    in_time = wait_ended(pid, std::max(left, milliseconds(0)));
  }
  if (!in_time) kill(pid, SIGKILL);
  const int status = end_process(pid);
  if (in_time && status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

bool wait_accepting(const std::string& host, int port, milliseconds bound,
                    const peer_process* proc) {
  sockaddr_in addr;
  if (!parse_ipv4(host, port, &addr)) return false;
  const auto deadline = clock_type::now() + bound;
  for (;;) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (connected) return true;
    if ((proc && !proc->running()) || clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// ---------------------------------------------------------------------------
// danted

bool danted_server::start(const danted_options& options) {
  proc_.stop();
  host_ = options.host;
  error_.clear();
  if (dir_.path().empty()) {
    error_ = "danted: no temp folder";
    return false;
  }
  const std::string log = dir_.file("danted.log");
  const std::string out = dir_.file("danted.out");
  for (int attempt = 0; attempt < start_attempts; ++attempt) {
    port_ = free_port(host_);
    std::string conf;
    conf += "logoutput: " + log + "\n";
    conf += "internal: " + host_ + " port = " + std::to_string(port_) + "\n";
    conf += "external: " + options.external_host + "\n";
    conf += "clientmethod: none\n";
    conf += "socksmethod: none\n";
    if (geteuid() == 0) {
      // As root it must be told whom to become for the work that needs no rights.
      conf += "user.privileged: root\n";
      conf += "user.unprivileged: nobody\n";
    }
    conf += "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n";
    // The first matching rule decides, so the refusals come before the pass.
    for (int blocked : options.blocked_ports)
      conf += "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0 port = " +
              std::to_string(blocked) + "\n  log: connect error\n}\n";
    conf += "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
            "  log: connect disconnect error\n}\n";
    const std::string conf_path = dir_.file("danted.conf");
    if (!write_file(conf_path, conf)) {
      error_ = "danted: cannot write " + conf_path;
      return false;
    }
    if (!proc_.start({"/usr/sbin/danted", "-f", conf_path, "-p", dir_.file("danted.pid")}, out)) {
      error_ = std::string("danted: cannot start: ") + strerror(errno);
      return false;
    }
    if (wait_accepting(host_, port_, start_bound, &proc_)) return true;
    proc_.stop();
  }
  error_ = "danted did not listen on " + address() + "; its output:\n" + read_file(out) +
           "its log:\n" + read_file(log);
  return false;
}

std::vector<std::string> danted_server::targets() const {
  // "info: pass(2): tcp/connect [: 127.0.0.1.58628 127.0.0.1.41080 -> 127.0.0.1.50685
  // 127.0.0.1.41800": client, own address, then own outgoing address and the target.
  static const std::string marker = "tcp/connect [: ";
  std::vector<std::string> found;
  std::istringstream in(log_text());
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(marker);
    if (at == std::string::npos || line.find(": pass(") == std::string::npos) continue;
    std::istringstream words(line.substr(at + marker.size()));
    std::string client, own, arrow, outgoing, target;
    if (!(words >> client >> own >> arrow >> outgoing >> target)) continue;
    const size_t dot = target.rfind('.');
    if (dot != std::string::npos) target[dot] = ':';
    found.push_back(target);
  }
  return found;
}

// ---------------------------------------------------------------------------
// sshd and ssh -D

bool ssh_socks_server::start(const ssh_socks_options& options) {
  stop();
  host_ = options.host;
  error_.clear();
  if (dir_.path().empty()) {
    error_ = "ssh: no temp folder";
    return false;
  }
  // sshd insists on its privilege separation folder even when it will not use it.
  mkdir("/run/sshd", 0755);

  const std::string host_key = dir_.file("host_key");
  const std::string client_key = dir_.file("client_key");
  for (const std::string& key : {host_key, client_key}) {
    if (std::filesystem::exists(key)) continue;
    const run_result made =
        run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "mordane-test",
                     "-f", key},
                    milliseconds(30000));
    if (made.status != 0) {
      error_ = "ssh-keygen failed for " + key + ":\n" + made.output;
      return false;
    }
  }
  const std::string authorized = dir_.file("authorized_keys");
  if (!write_file(authorized, read_file(client_key + ".pub"))) {
    error_ = "ssh: cannot write " + authorized;
    return false;
  }

  const std::string sshd_log = dir_.file("sshd.log");
  const std::string client_log = dir_.file("ssh.log");
  for (int attempt = 0; attempt < start_attempts; ++attempt) {
    sshd_port_ = free_port(host_);
    std::string conf;
    conf += "ListenAddress " + host_ + "\n";
    conf += "Port " + std::to_string(sshd_port_) + "\n";
    conf += "HostKey " + host_key + "\n";
    conf += "PidFile " + dir_.file("sshd.pid") + "\n";
    // The keys and the folder belong to the tests, not to the user's home.
    conf += "AuthorizedKeysFile " + authorized + "\n";
    conf += "StrictModes no\n";
    conf += "UsePAM no\n";
    if (geteuid() == 0) conf += "PermitRootLogin yes\n";
    conf += "PubkeyAuthentication yes\n";
    conf += "PasswordAuthentication no\n";
    conf += "KbdInteractiveAuthentication no\n";
    conf += "AllowTcpForwarding yes\n";
    conf += "PermitOpen any\n";
    conf += "X11Forwarding no\n";
    conf += "AllowAgentForwarding no\n";
    conf += "PrintMotd no\n";
    conf += "UseDNS no\n";
    conf += "LogLevel DEBUG1\n";  // names the target of every forwarded connection
    const std::string conf_path = dir_.file("sshd_config");
    if (!write_file(conf_path, conf)) {
      error_ = "sshd: cannot write " + conf_path;
      return false;
    }
    if (!sshd_.start({"/usr/sbin/sshd", "-D", "-e", "-f", conf_path}, sshd_log)) {
      error_ = std::string("sshd: cannot start: ") + strerror(errno);
      return false;
    }
    // Waiting for its own word rather than probing the port: an unfinished
    // connection is something sshd may hold against the next one.
    if (wait_for_text(sshd_log, "Server listening on", start_bound, sshd_)) break;
    sshd_.stop();
  }
  if (!sshd_.running()) {
    error_ = "sshd did not start; its log:\n" + read_file(sshd_log);
    return false;
  }

  for (int attempt = 0; attempt < start_attempts; ++attempt) {
    socks_port_ = free_port(host_);
    if (!client_.start({"ssh", "-N", "-F", "/dev/null",
                        "-D", host_ + ":" + std::to_string(socks_port_),
                        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                        "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                        "-o", "IdentitiesOnly=yes", "-o", "ConnectTimeout=10",
                        "-i", client_key, "-p", std::to_string(sshd_port_),
                        user_name() + "@" + host_},
                       client_log)) {
      error_ = std::string("ssh: cannot start: ") + strerror(errno);
      return false;
    }
    if (wait_accepting(host_, socks_port_, start_bound, &client_)) return true;
    client_.stop();
  }
  error_ = "ssh -D did not listen on " + address() + "; " + log_text();
  stop();
  return false;
}

void ssh_socks_server::stop() {
  client_.stop();
  sshd_.stop();
}

std::string ssh_socks_server::log_text() const {
  return "sshd log:\n" + read_file(dir_.file("sshd.log")) + "ssh log:\n" +
         read_file(dir_.file("ssh.log"));
}

std::vector<std::string> ssh_socks_server::targets() const {
  // "debug1: server_request_direct_tcpip: originator 127.0.0.1 port 34596, target
  // localhost port 41999"
  static const std::string marker = "server_request_direct_tcpip: originator ";
  std::vector<std::string> found;
  std::istringstream in(read_file(dir_.file("sshd.log")));
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(marker);
    const size_t target = line.find(", target ", at == std::string::npos ? 0 : at);
    if (at == std::string::npos || target == std::string::npos) continue;
    std::istringstream words(line.substr(target + 9));
    std::string host, port_word, port;
    if (words >> host >> port_word >> port && port_word == "port")
      found.push_back(host + ":" + port);
  }
  return found;
}

// ---------------------------------------------------------------------------
// tinyproxy

bool tinyproxy_server::start(const tinyproxy_options& options) {
  proc_.stop();
  host_ = options.host;
  error_.clear();
  if (dir_.path().empty()) {
    error_ = "tinyproxy: no temp folder";
    return false;
  }
  const std::string log = dir_.file("tinyproxy.log");
  const std::string out = dir_.file("tinyproxy.out");
  for (int attempt = 0; attempt < start_attempts; ++attempt) {
    port_ = free_port(host_);
    std::string conf;
    conf += "Port " + std::to_string(port_) + "\n";
    conf += "Listen " + host_ + "\n";
    conf += "Allow " + options.allow + "\n";
    conf += "PidFile \"" + dir_.file("tinyproxy.pid") + "\"\n";
    // No User line: it stays the user that started it (warning about that when
    // root), so it can still write its log in the tests' private folder.
    conf += "LogFile \"" + log + "\"\n";
    conf += "LogLevel Info\n";
    conf += "Timeout 60\n";
    conf += "MaxClients 50\n";
    conf += "DisableViaHeader Yes\n";
    const std::string conf_path = dir_.file("tinyproxy.conf");
    if (!write_file(conf_path, conf)) {
      error_ = "tinyproxy: cannot write " + conf_path;
      return false;
    }
    if (!proc_.start({"tinyproxy", "-d", "-c", conf_path}, out)) {
      error_ = std::string("tinyproxy: cannot start: ") + strerror(errno);
      return false;
    }
    if (wait_accepting(host_, port_, start_bound, &proc_)) return true;
    proc_.stop();
  }
  error_ = "tinyproxy did not listen on " + address() + "; its output:\n" + read_file(out) +
           "its log:\n" + read_file(log);
  return false;
}

std::vector<std::string> tinyproxy_server::request_lines() const {
  // "CONNECT   Dec 22 07:37:17.250 [8852]: Request (file descriptor 5): GET http://... HTTP/1.1"
  static const std::string marker = "]: Request (file descriptor ";
  std::vector<std::string> lines;
  std::istringstream in(log_text());
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    const size_t colon = line.find("): ", at + marker.size());
    if (colon != std::string::npos) lines.push_back(line.substr(colon + 3));
  }
  return lines;
}

}  // namespace mordane::peers
