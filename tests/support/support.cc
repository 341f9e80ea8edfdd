// tests/support/support.cc: temporary folders, whole files, loopback ports, and the
// programs the tests start. Every wait is bounded and every program started here
// is ended by its PID.
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace mordane::support {
namespace {

using clock_type = std::chrono::steady_clock;

// How long a program gets to end after SIGTERM, and again after SIGKILL.
constexpr int stop_ms = 5000;

bool time_left(clock_type::time_point deadline) { return clock_type::now() < deadline; }
clock_type::time_point deadline_after(int timeout_ms) {
  return clock_type::now() + std::chrono::milliseconds(timeout_ms);
}
void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The program file that name stands for: itself when it holds a slash, else the
// first executable of that name in PATH.
std::string find_in_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    const std::string candidate = (d.empty() ? "." : d) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/" + name;
}

// Whether pid has ended, without reaping it: a zombie keeps its PID and its
// process group from being reused while the group is still signalled.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == pid;
}

bool wait_ended(pid_t pid, int timeout_ms) {
  const auto deadline = deadline_after(timeout_ms);
  while (!has_ended(pid)) {
    if (!time_left(deadline)) return false;
    pause_ms(10);
  }
  return true;
}

int decode_wait_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Reaps pid, which has ended: its decoded status, or -1.
int reap(pid_t pid) {
  int raw = 0;
  return waitpid(pid, &raw, 0) == pid ? decode_wait_status(raw) : -1;
}

}  // namespace

temp_dir::temp_dir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) +
                        "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

temp_dir::~temp_dir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool starts_with_stamp(std::string_view text) {
  constexpr std::string_view form = "dddd-dd-dd dd:dd:dd.ddd ";
  if (text.size() < form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i)
    if (form[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != form[i]) return false;
  return true;
}

int free_port(const std::string& host) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  sockaddr_in6 addr6 = {};
  addr6.sin6_family = AF_INET6;
  const bool ipv6 = inet_pton(AF_INET6, host.c_str(), &addr6.sin6_addr) == 1;
  if (!ipv6 && inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return 0;
  auto* chosen = ipv6 ? reinterpret_cast<sockaddr*>(&addr6) : reinterpret_cast<sockaddr*>(&addr);
  const socklen_t size = ipv6 ? sizeof addr6 : sizeof addr;
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int port = 0;
  socklen_t len = size;
  if (bind(fd, chosen, size) == 0 && getsockname(fd, chosen, &len) == 0)
    port = ntohs(ipv6 ? addr6.sin6_port : addr.sin_port);
  close(fd);
  return port;
}

refused_port::refused_port() {
  // Without SO_REUSEADDR on this socket: with it, a second socket that sets it
  // too could bind the port while this one does not listen.
  fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0) {
    const int off = 0;
    sockaddr_in6 any = {};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) {
    ADD_FAILURE() << "no socket to hold a refused port: " << std::strerror(errno);
    return;
  }
  port_ = bound_port(fd_);
}

refused_port::~refused_port() {
  if (fd_ >= 0) close(fd_);
}

int bound_port(int fd) {
  sockaddr_storage local = {};
  socklen_t size = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return -1;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return -1;
}

bool readable_within(int fd, int timeout_ms) {
  pollfd watch = {.fd = fd, .events = POLLIN, .revents = 0};
  return poll(&watch, 1, timeout_ms) == 1;
}

std::optional<std::uint32_t> listening_address(pid_t pid, int port, int family) {
  // The kernel lists the listening TCP sockets of this network namespace (the
  // proxy's too) over sock_diag: address, port and inode of each. /proc/net/tcp
  // would do, but it also lists every connection in TIME_WAIT, and after a load
  // test tens of thousands of them make each look take a good part of a second.
  // The socket is the process's when one of its descriptors links to socket:[inode].
  std::vector<std::pair<std::string, std::uint32_t>> candidates;  // inode, address
  const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query = {};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = static_cast<std::uint8_t>(family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = 1u << TCP_LISTEN;
  query.request.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  bool done = send(nl, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query);
  alignas(nlmsghdr) char buffer[16384];
  while (!done) {
    pollfd ready = {.fd = nl, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, 2000) <= 0) break;
    const ssize_t n = recv(nl, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(msg, left);
         msg = NLMSG_NEXT(msg, left)) {
      if (msg->nlmsg_type == NLMSG_DONE || msg->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const auto* socket_info = static_cast<const inet_diag_msg*>(NLMSG_DATA(msg));
      if (ntohs(socket_info->id.idiag_sport) != port) continue;
      candidates.emplace_back("socket:[" + std::to_string(socket_info->idiag_inode) + "]",
                              ntohl(socket_info->id.idiag_src[family == AF_INET6 ? 3 : 0]));
    }
  }
  close(nl);
  if (candidates.empty()) return std::nullopt;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::uint32_t> found;
  while (dirent* entry = readdir(dir)) {
    char target[256];
    const std::string link = fd_dir + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    for (const auto& [name, address] : candidates) {
      if (name == target) found = address;
    }
  }
  closedir(dir);
  return found;
}

// ---- processes ------------------------------------------------------------------

bool process::start(const command& cmd, const output_files& files) {
  stop();
  status_.reset();
  if (cmd.argv.empty()) {
    errno = EINVAL;
    return false;
  }
  // Everything the child needs is prepared before the fork: between fork and exec
  // only async-signal-safe calls are made (other threads may hold locks).
  const std::string path = cmd.path.empty() ? find_in_path(cmd.argv[0]) : cmd.path;
  std::vector<char*> argv;
  for (const std::string& word : cmd.argv) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "no_proxy=", 9) == 0 || std::strncmp(*e, "NO_PROXY=", 9) == 0) continue;
    envp.push_back(*e);
  }
  envp.push_back(nullptr);
  const int mode = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (files.append ? 0 : O_TRUNC);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open(files.out_path.c_str(), mode, 0644);
  const int err = files.err_path.empty() ? out : open(files.err_path.c_str(), mode, 0644);
  const auto close_files = [&] {
    const int saved = errno;
    for (const int fd : {in, out, err == out ? -1 : err})
      if (fd >= 0) close(fd);
    errno = saved;
  };
  if (in < 0 || out < 0 || err < 0) {
    close_files();
    return false;
  }
  static const char exec_failed[] = "exec failed: ";
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Ignored signals survive exec; the programs expect the defaults.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close_range(3, ~0U, 0);  // the tests' own sockets stay out of the program
    execve(path.c_str(), argv.data(), envp.data());
    const int error = errno;
    ssize_t ignored = write(2, exec_failed, sizeof exec_failed - 1);
    ignored = write(2, argv[0], strlen(argv[0]));
    ignored = write(2, " ", 1);
    const char* text = strerror(error);  // glibc's table: no allocation
    ignored = write(2, text, strlen(text));
    ignored = write(2, "\n", 1);
    (void)ignored;
    _exit(127);
  }
  close_files();
  if (pid < 0) return false;
  setpgid(pid, pid);  // also here, so that a signal to the group cannot come too early
  pid_ = pid;
  return true;
}

bool process::running() const { return pid_ > 0 && !status_ && !has_ended(pid_); }

std::optional<int> process::exit_status() {
  if (pid_ > 0 && !status_ && has_ended(pid_)) status_ = reap(pid_);
  return status_;
}

bool process::wait_listening(int port, int timeout_ms) {
  const auto deadline = deadline_after(timeout_ms);
  while (running()) {
    if (listening_address(pid_, port) || listening_address(pid_, port, AF_INET6)) return true;
    if (!time_left(deadline)) return false;
    pause_ms(10);
  }
  return false;
}

void process::stop() {
  if (pid_ <= 0) return;
  if (!status_) {
    // The group is signalled while its leader is not yet reaped, so its id
    // cannot belong to anybody else.
    if (!has_ended(pid_)) {
      kill(-pid_, SIGTERM);
      if (!wait_ended(pid_, stop_ms)) {
        kill(-pid_, SIGKILL);
        wait_ended(pid_, stop_ms);
      }
    }
    kill(-pid_, SIGKILL);  // what the program forked that has not ended with it
    if (has_ended(pid_)) status_ = reap(pid_);
  }
  pid_ = -1;
}

run_result run_to_completion(const command& cmd, const temp_dir& dir, int timeout_ms,
                             std::string_view tag, streams how) {
  run_result result;
  const std::string out_path = dir.file(std::string(tag) + ".out");
  const std::string err_path = dir.file(std::string(tag) + ".err");
  process child;
  if (!child.start(cmd, {.out_path = out_path,
                         .err_path = how == streams::together ? "" : err_path})) {
    ADD_FAILURE() << "start " << (cmd.argv.empty() ? cmd.path : cmd.argv[0]) << ": "
                  << std::strerror(errno);
    return result;
  }
  const auto deadline = deadline_after(timeout_ms);
  while (child.running() && time_left(deadline)) pause_ms(5);
  if (child.running()) {
    result.timed_out = true;
    child.stop();
  } else {
    result.status = child.exit_status().value_or(-1);
  }
  result.out = read_file(out_path);
  if (how == streams::separate) result.err = read_file(err_path);
  return result;
}

}  // namespace mordane::support
