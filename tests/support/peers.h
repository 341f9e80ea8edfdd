// tests/support/peers.h: real servers that the end-to-end tests route the proxy through:
// a SOCKS4 server (danted), a SOCKS4/4A server made by OpenSSH's dynamic
// forwarding, and a parent HTTP proxy (tinyproxy), each on a loopback port.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace mordane::peers {

using support::command;
using support::free_port;
using support::process;
using support::read_file;
using support::refused_port;
using support::run_result;
using support::run_to_completion;
using support::streams;
using support::temp_dir;

// true once host:port (host an IPv4 address or "::1") accepts a TCP connection
// (closed again at once), with proc given only once proc itself listens there
// (another program on the port is not taken for it, nor connected to); false
// when bound passes first or when proc ends before that.
bool wait_accepting(const std::string& host, int port, std::chrono::milliseconds bound,
                    const process* proc = nullptr);

// danted as a SOCKS4 server: no authentication, clients from 127.0.0.0/8,
// connections to 127.0.0.0/8 only, leaving from external_host.
struct danted_options {
  std::string host = "127.0.0.1";           // where it listens
  std::string external_host = "127.0.0.1";  // the address its outgoing connections use
  std::vector<int> blocked_ports;           // targets on these ports get status 91
};

class danted_server {
 public:
  // false when it did not come up; error() then says why and shows its log.
  bool start(const danted_options& options = {});
  void stop() { proc_.stop(); }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  // Its log: with the connection lines of every pass and block decision.
  std::string log_text() const { return read_file(dir_.file("danted.log")); }
  // The targets it connected to, oldest first, as "address:port".
  std::vector<std::string> targets() const;
  const std::string& error() const { return error_; }

 private:
  temp_dir dir_;
  process proc_;
  std::string host_;
  int port_ = 0;
  std::string error_;
};

// An sshd of its own on a loopback port (throwaway host key, a throwaway client
// key in its authorized keys, the current user let in) and `ssh -N -D` logged
// into it: the ssh client's SOCKS port answers SOCKS4 and SOCKS4A and opens the
// connections from the sshd side. A target that sshd cannot connect to gets no
// reply at all: the SOCKS connection is closed.
struct ssh_socks_options {
  std::string host = "127.0.0.1";  // where both sshd and the SOCKS port listen
};

class ssh_socks_server {
 public:
  // false when either side did not come up; error() then says why.
  bool start(const ssh_socks_options& options = {});
  // The ssh client goes first, so that sshd's session process ends with it.
  void stop();
  const std::string& host() const { return host_; }
  int port() const { return socks_port_; }  // the SOCKS port
  std::string address() const { return host_ + ":" + std::to_string(socks_port_); }
  int sshd_port() const { return sshd_port_; }
  std::string log_text() const;  // the logs of sshd and of the ssh client
  // The targets sshd was asked to connect to, oldest first, as "host:port" with
  // the host as the SOCKS request named it (a name for SOCKS4A, else an address).
  std::vector<std::string> targets() const;
  const std::string& error() const { return error_; }

 private:
  temp_dir dir_;         // outlives both programs
  process sshd_;
  process client_;  // destroyed, so stopped, before sshd_
  std::string host_;
  int sshd_port_ = 0;
  int socks_port_ = 0;
  std::string error_;
};

// tinyproxy as a parent HTTP proxy: absolute request lines from 127.0.0.1 only,
// no Via header. It refuses a request line that is not absolute with 400.
struct tinyproxy_options {
  std::string host = "127.0.0.1";
  std::string allow = "127.0.0.1";  // the client address or range it serves
};

class tinyproxy_server {
 public:
  bool start(const tinyproxy_options& options = {});
  void stop() { proc_.stop(); }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  std::string log_text() const { return read_file(dir_.file("tinyproxy.log")); }
  // The request lines it received, oldest first, as its log records them.
  std::vector<std::string> request_lines() const;
  const std::string& error() const { return error_; }

 private:
  temp_dir dir_;
  process proc_;
  std::string host_;
  int port_ = 0;
  std::string error_;
};

}  // namespace mordane::peers
