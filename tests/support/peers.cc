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

// How long a peer gets to start listening; sshd and ssh together need the most.
constexpr milliseconds start_bound{15000};
// Starting again on a fresh port covers another program taking the free port first.
constexpr int start_attempts = 3;

// host (an IPv4 address, or an IPv6 one such as "::1") and port as a socket
// address of its family; false when host is neither.
bool parse_address(const std::string& host, int port, sockaddr_storage* addr) {
  *addr = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(addr);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return true;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(addr);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1;
}

using support::write_file;

// Looks up the effective user, the one whose rights the tests run with, and falls back to "root"
// when that id has no passwd entry.
std::string user_name() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

// Waits until the file at path holds text; false when bound passes or proc ends.
bool wait_for_text(const std::string& path, const std::string& text, milliseconds bound,
                   const process& proc) {
  const auto deadline = clock_type::now() + bound;
  for (;;) {
    // The text is looked for before the process and the clock are checked, so even a zero bound
    // gets one look, and a line written just before the process ended still counts.
    if (read_file(path).find(text) != std::string::npos) return true;
    if (!proc.running() || clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

}  // namespace

bool wait_accepting(const std::string& host, int port, milliseconds bound,
                    const process* proc) {
  sockaddr_storage addr;
  if (!parse_address(host, port, &addr)) return false;
  const socklen_t size = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const auto deadline = clock_type::now() + bound;
  for (;;) {
    // The port came from free_port: another program may have taken it first, and
    // then proc cannot bind it and ends, while a connect would reach that other
    // program. So the listener must be proc's before anything connects to it.
    bool connected = false;
    if (!proc || support::listening_address(proc->pid(), port, addr.ss_family)) {
      const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0;
      close(fd);
    }
    if (connected) return true;
    if ((proc && !proc->running()) || clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// ---------------------------------------------------------------------------
// danted

bool danted_server::start(const danted_options& options) {
  // A running server is ended first, so the object can be started again. The temp folder stays the
  // same, and the configuration in it is rewritten on each attempt.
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
    // The client rule decides who may connect to the server at all, and the socks rules below it
    // judge the request that client then sends. A request needs a pass from both.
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
    // Without its daemon option danted stays in the foreground, so proc_ follows the server itself
    // and can both notice its exit and stop it.
    if (!proc_.start({.argv = {"/usr/sbin/danted", "-f", conf_path, "-p", dir_.file("danted.pid")}},
                     {.out_path = out, .append = true})) {
      // A program that cannot be launched ends the start right away, since another port would not
      // help. Only a server that launched but never listened is tried again.
      error_ = std::string("danted: cannot start: ") + strerror(errno);
      return false;
    }
    // If danted exits early, for example because its port was taken, the wait ends then, and the
    // next attempt does not have to sit out the full 15 seconds.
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
    // Blocked requests are logged with the same marker, so the line must also name a pass rule.
    // The "[" in the marker picks the opening of a connection and leaves out its disconnect line,
    // which counts each connection once.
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
    // Keys from an earlier start are kept. Running ssh-keygen on an existing file would make it
    // ask whether to overwrite it.
    if (std::filesystem::exists(key)) continue;
    const run_result made = run_to_completion(
        {.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "mordane-test", "-f", key}},
        dir_, 30000, "ssh-keygen", streams::together);
    if (made.status != 0) {
      error_ = "ssh-keygen failed for " + key + ":\n" + made.out;
      return false;
    }
  }
  const std::string authorized = dir_.file("authorized_keys");
  // ssh-keygen puts the public half beside the private key with ".pub" added. That one key is the
  // whole list of keys sshd accepts.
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
    // With strict modes on, sshd would ignore the key list if the folders above it had loose
    // ownership or permissions, as temp folders can.
    conf += "StrictModes no\n";
    conf += "UsePAM no\n";
    // As root, user_name() makes the client log in as root, so sshd has to be told to accept that.
    if (geteuid() == 0) conf += "PermitRootLogin yes\n";
    conf += "PubkeyAuthentication yes\n";
    conf += "PasswordAuthentication no\n";
    conf += "KbdInteractiveAuthentication no\n";
    // Every SOCKS request reaches sshd as a forwarded TCP channel, so without this the login would
    // work but no target could be reached.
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
    // The absolute path matters because sshd executes itself again and refuses to run without one.
    // -D keeps it in the foreground under sshd_, and -e sends its log to stderr, which is captured
    // in the file that targets() reads.
    if (!sshd_.start({.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", conf_path}},
                     {.out_path = sshd_log, .append = true})) {
      error_ = std::string("sshd: cannot start: ") + strerror(errno);
      return false;
    }
    // Waiting for its own word rather than probing the port: an unfinished
    // connection is something sshd may hold against the next one.
    if (wait_for_text(sshd_log, "Server listening on", start_bound, sshd_)) break;
    sshd_.stop();
  }
  // Tells the two ways out of the loop apart: a successful attempt breaks with sshd running, while
  // a failed one has just stopped it.
  if (!sshd_.running()) {
    error_ = "sshd did not start; its log:\n" + read_file(sshd_log);
    return false;
  }

  // Only the client is retried here, on a new SOCKS port, while the sshd that already listens
  // stays up.
  for (int attempt = 0; attempt < start_attempts; ++attempt) {
    socks_port_ = free_port(host_);
    // The empty config file shuts out the user's own ssh settings, and batch mode turns any prompt
    // into a failure instead of a hang. The host key is new, so checking it is off. Exiting on a
    // forward failure makes a taken SOCKS port end the process, which the wait below notices.
    // Offering only the given key keeps an agent's keys from using up the login tries.
    if (!client_.start({.argv = {"ssh", "-N", "-F", "/dev/null",
                                 "-D", host_ + ":" + std::to_string(socks_port_),
                                 "-o", "StrictHostKeyChecking=no",
                                 "-o", "UserKnownHostsFile=/dev/null",
                                 "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                                 "-o", "IdentitiesOnly=yes", "-o", "ConnectTimeout=10",
                                 "-i", client_key, "-p", std::to_string(sshd_port_),
                                 user_name() + "@" + host_}},
                       {.out_path = client_log, .append = true})) {
      error_ = std::string("ssh: cannot start: ") + strerror(errno);
      return false;
    }
    // ssh opens its SOCKS port only after logging in, so an accepted connection also shows that
    // the keys and the sshd settings work.
    if (wait_accepting(host_, socks_port_, start_bound, &client_)) return true;
    client_.stop();
  }
  error_ = "ssh -D did not listen on " + address() + "; " + log_text();
  // sshd is still running at this point, so both programs are ended. The message is built first,
  // while address() and the logs describe the last attempt.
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

// sshd.log is appended to and stays in the same folder, so after a restart the list still begins
// with the targets of earlier starts.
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
    // The 9 skips ", target " itself, leaving "localhost port 41999", which becomes
    // "localhost:41999". Requiring the word "port" in the middle drops lines of another shape.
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
    // Info is detailed enough to include the CONNECT lines that request_lines() looks for.
    conf += "LogLevel Info\n";
    conf += "Timeout 60\n";
    conf += "MaxClients 50\n";
    conf += "DisableViaHeader Yes\n";
    const std::string conf_path = dir_.file("tinyproxy.conf");
    if (!write_file(conf_path, conf)) {
      error_ = "tinyproxy: cannot write " + conf_path;
      return false;
    }
    // -d keeps tinyproxy in the foreground, so proc_ holds the server itself and not a parent that
    // has already exited.
    if (!proc_.start({.argv = {"tinyproxy", "-d", "-c", conf_path}},
                     {.out_path = out, .append = true})) {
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
