// core/workers_test.cc: the listener's processes driven by an accept loop of
// the test's own: a connection handed to a worker that ends before it takes
// it, and the files a hang-up reopens. Each case runs its listener in a
// process of its own, since the signal handling and the process bookkeeping
// are the program's globals.
#include "core/workers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/bind.h"
#include "rules/loaders.h"
#include "tests/support/support.h"

namespace mordane {
namespace {

using support::temp_dir;
using support::wait_ms;

// Runs body in a child process; what it returns (what went wrong, "" for
// nothing) comes back through a pipe. "did not end" when the child had not
// ended within wait_ms (it is killed then).
std::string in_child(const std::function<std::string()>& body) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    const std::string report = body();
    (void)!write(ends[1], report.data(), report.size());
    _exit(0);
  }
  close(ends[1]);
  std::string report;
  char block[4096];
  pollfd readable = {.fd = ends[0], .events = POLLIN, .revents = 0};
  while (poll(&readable, 1, wait_ms) == 1) {
    const ssize_t n = read(ends[0], block, sizeof block);
    if (n <= 0) break;
    report.append(block, static_cast<std::size_t>(n));
  }
  close(ends[0]);
  int status = 0;
  for (int waited = 0; waitpid(pid, &status, WNOHANG) != pid; waited += 10) {
    if (waited >= wait_ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "did not end";
    }
    usleep(10'000);
  }
  if (!WIFEXITED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return report;
}

// The names in folder.
std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// ---- a listener of the test's own, its browsers and an origin ----------------

// A loopback socket listening on a port of the system's choosing (*port).
unique_fd loopback_listener(int* port) {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      listen(fd.get(), 16) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &size) != 0)
    return unique_fd();
  *port = ntohs(at.sin_port);
  return fd;
}

// A browser's connection to port, every wait on it bounded.
unique_fd connect_to(int port) {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return unique_fd();
  const timeval limit = {.tv_sec = wait_ms / 1000, .tv_usec = 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What came on a connection: until it ended, until the bytes ended with
// what was awaited, or until wait_ms passed without a byte (ended false).
struct received {
  std::string bytes;
  bool ended = false;
};
received read_until(int fd, std::string_view awaited = {}) {
  received got;
  char block[4096];
  while (awaited.empty() || !got.bytes.ends_with(awaited)) {
    const ssize_t n = recv(fd, block, sizeof block, 0);
    if (n <= 0) {
      got.ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    got.bytes.append(block, static_cast<std::size_t>(n));
  }
  return got;
}

// An origin in a thread: each request on a connection is answered with its
// path as the body, in HTTP/1.1 with a Content-Length, and the connection
// is kept until the proxy closes it.
class path_origin {
 public:
  path_origin() : listening_(loopback_listener(&port_)), thread_([this] { serve(); }) {}
  ~path_origin() {
    stop_ = true;
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void serve() {
    std::vector<std::pair<unique_fd, std::string>> open;
    while (!stop_) {
      std::vector<pollfd> watched = {{.fd = listening_.get(), .events = POLLIN, .revents = 0}};
      for (const auto& [fd, bytes] : open) watched.push_back({.fd = fd.get(), .events = POLLIN, .revents = 0});
      if (poll(watched.data(), watched.size(), 50) <= 0) continue;
      if (watched[0].revents & POLLIN)
        open.emplace_back(unique_fd(accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC)), "");
      for (std::size_t i = 1; i < watched.size(); ++i) {
        if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto& [fd, bytes] = open[i - 1];
        char block[4096];
        const ssize_t n = recv(fd.get(), block, sizeof block, 0);
        if (n <= 0) {
          fd.reset();
          continue;
        }
        bytes.append(block, static_cast<std::size_t>(n));
        for (std::size_t end; (end = bytes.find("\r\n\r\n")) != std::string::npos;) {
          // "GET /path HTTP/1.1"
          const std::size_t from = bytes.find(' ') + 1;
          const std::string path = bytes.substr(from, bytes.find(' ', from) - from);
          bytes.erase(0, end + 4);
          send_all(fd.get(), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) +
                                 "\r\n\r\n" + path);
        }
      }
      std::erase_if(open, [](const auto& entry) { return entry.first.get() < 0; });
    }
  }

  int port_ = 0;
  unique_fd listening_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The listener's part of the program in a child process: max-clients, the
// signal handling, and the turns of the accept loop (room, accept, a record
// for the connection, hand_over). Ended by SIGTERM, with its workers.
class test_listener {
 public:
  explicit test_listener(int max_clients) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ends[0]);
      serve(max_clients, ends[1]);
    }
    close(ends[1]);
    pollfd readable = {.fd = ends[0], .events = POLLIN, .revents = 0};
    if (poll(&readable, 1, wait_ms) != 1 || read(ends[0], &port_, sizeof port_) != sizeof port_)
      port_ = 0;
    close(ends[0]);
  }
  ~test_listener() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    for (int waited = 0; waitpid(pid_, &status, WNOHANG) != pid_; waited += 10) {
      if (waited >= wait_ms) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        return;
      }
      usleep(10'000);
    }
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  [[noreturn]] static void serve(int max_clients, int report_port) {
    settings = proxy_settings{};
    settings.max_clients = max_clients;
    log_stream = fopen("/dev/null", "w");
    int port = 0;
    unique_fd listening = loopback_listener(&port);
    if (listening.get() < 0 || fcntl(listening.get(), F_SETFL, O_NONBLOCK) != 0) _exit(2);
    install_listener_signals(listening.release(), nullptr);
    (void)!write(report_port, &port, sizeof port);
    close(report_port);
    for (;;) {
      reclaim_stale();
      if (!room_for_connection()) {
        wait_for_processes(1000);
        continue;
      }
      peer_address peer;
      unique_fd accepted(take_connection(listening_socket(), &peer));
      if (accepted.get() < 0) {
        nothing_to_accept(listening_socket());
        continue;
      }
      auto record = std::make_unique<conn_state>();
      record->busy = 1;
      record->client_fd = accepted.get();
      record->client_addr_text = peer.text;
      record->client_addr = peer.addr;
      record->arrival = std::chrono::steady_clock::now();
      conn_list.push_front(std::move(record));
      if (apply_loaders(conn_list.front().get()) != 0) _exit(3);
      hand_over(*conn_list.front(), accepted);
    }
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

// The live (not yet ended) children of pid.
std::vector<pid_t> live_children(pid_t pid) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "PID (COMMAND) STATE PPID ...": the command may hold blanks and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size() || line[close + 2] == 'Z') continue;
    if (std::strtol(line.c_str() + close + 4, nullptr, 10) == pid)
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Waits (at most wait_ms) until pid has count live children; those it has.
std::vector<pid_t> wait_children(pid_t pid, std::size_t count) {
  std::vector<pid_t> found = live_children(pid);
  for (int waited = 0; found.size() != count && waited < wait_ms; waited += 10) {
    usleep(10'000);
    found = live_children(pid);
  }
  return found;
}

// Waits (at most wait_ms) until nothing waits in the accept queue of the
// loopback port listening: the listener has accepted what came.
bool accept_queue_empty(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  for (int waited = 0; waited < wait_ms; waited += 10) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    bool queued = false;
    while (std::getline(table, line)) {
      // "sl local rem st tx_queue:rx_queue ...": a listening socket's
      // rx_queue is its accept queue.
      char address[64], state[8];
      unsigned tx = 0, rx = 0;
      if (std::sscanf(line.c_str(), "%*s %63s %*s %7s %x:%x", address, state, &tx, &rx) == 4 &&
          std::string_view(address) == local && std::string_view(state) == "0A")
        queued = rx > 0;
    }
    if (!queued) return true;
    usleep(10'000);
  }
  return false;
}

// Waits (at most wait_ms) until worker pid waits for its browser's next
// request long enough to have told the listener that it is parked: it then
// sleeps in a poll of its three descriptors with a timeout of seconds (the
// keep-alive or server-idle wait), where before it waited at most the 100 ms
// until the report.
bool wait_parked(pid_t pid) {
  for (int waited = 0; waited < wait_ms; waited += 10) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    unsigned long fds = 0, count = 0, timeout = 0;
    file >> number >> std::hex >> fds >> count >> timeout;
    if (number == SYS_poll && count == 3 && timeout > 1000 && timeout < 0x80000000) return true;
    usleep(10'000);
  }
  return false;
}

std::string get11(const std::string& url, bool close) {
  return "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

// The listener sends a browser's connection to the one worker (max-clients
// 1) while the worker is stopped, so that it cannot take it yet. The worker
// was idle, or parked: it kept another browser's connection waiting idle,
// which a new browser at max-clients takes its worker from. Continued, the
// worker serves the new browser (and ends the kept connection); killed
// before it said it took the connection, it leaves it to a new worker, and
// the kept connection ends with it.
TEST(Handoff, AConnectionSentToAStoppedWorkerIsServedByItOrAfterItsEndByAnother) {
  struct handoff_case {
    bool parked;
    int sig;  // what the stopped worker gets once the connection is sent
  };
  const handoff_case cases[] = {
      {false, SIGCONT}, {true, SIGCONT}, {false, SIGKILL}, {true, SIGKILL}};
  const auto before = signal(SIGPIPE, SIG_IGN);
  for (const handoff_case& c : cases) {
    SCOPED_TRACE(std::string(c.parked ? "parked, " : "idle, ") + strsignal(c.sig));
    test_listener proxy(1);
    ASSERT_GT(proxy.port(), 0);
    path_origin origin;
    unique_fd first = connect_to(proxy.port());
    ASSERT_TRUE(send_all(first.get(), get11(origin.url("/first"), !c.parked)));
    // Idle: the worker reports idle before it closes the connection, so
    // its report is there once the browser has seen the end.
    EXPECT_TRUE(read_until(first.get(), c.parked ? "/first" : "").bytes.ends_with("/first"));
    const std::vector<pid_t> workers = wait_children(proxy.pid(), 1);
    ASSERT_EQ(workers.size(), 1u);
    if (c.parked) {
      EXPECT_TRUE(wait_parked(workers[0]));
    }
    ASSERT_EQ(kill(workers[0], SIGSTOP), 0);

    unique_fd second = connect_to(proxy.port());
    ASSERT_TRUE(send_all(second.get(), get11(origin.url("/second"), true)));
    EXPECT_TRUE(accept_queue_empty(proxy.port()));
    ASSERT_EQ(kill(workers[0], c.sig), 0);
    const received got = read_until(second.get());
    EXPECT_TRUE(got.ended);
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << got.bytes;
    EXPECT_TRUE(got.bytes.ends_with("\r\n\r\n/second")) << got.bytes;
    if (c.parked) {
      EXPECT_TRUE(read_until(first.get()).ended);
    }
    const std::vector<pid_t> now = wait_children(proxy.pid(), 1);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0] == workers[0], c.sig == SIGCONT);
  }
  signal(SIGPIPE, before);
}

// A process the listener started keeps its hang-up handler until it has
// ended, also while exit destroys its settings (a fresh child ends after
// every connection, and the listener signals it until it is reaped). What
// the handler reopens must not be read from the settings then: opening a
// name read from freed memory made files with names of garbage bytes in
// the proxy's folder, and missed the file that was to be reopened.
TEST(Hangup, AChildReopensTheNamedFilesAfterItsSettingsAreGone) {
  temp_dir dir;
  // Names too long to be kept inside the string object itself.
  const std::string names[] = {"a-logfile-with-a-rather-long-name.log",
                               "a-jarfile-with-a-rather-long-name.jar",
                               "an-accesslog-with-a-rather-long-name.log"};
  const std::string report = in_child([&]() -> std::string {
    // A file opened by a bad name lands here, where it is seen.
    if (chdir(dir.path().c_str()) != 0) return "chdir";
    std::optional<std::string>* named[] = {&settings.logfile_name, &settings.jarfile_name,
                                           &settings.accesslog_name};
    FILE** streams[] = {&log_stream, &jar_stream, &access_stream};
    for (int i = 0; i < 3; ++i) {
      *named[i] = dir.file(names[i]);
      *streams[i] = fopen(named[i]->value().c_str(), "a");
      if (*streams[i] == nullptr) return "fopen " + names[i];
    }
    install_listener_signals(-1, nullptr);
    return in_child([&]() -> std::string {
      // What exit's destructors do to the settings of an ending child, and
      // their memory taken again.
      settings = proxy_settings{};
      std::string filler[8];
      for (std::string& text : filler) text.assign(40, 'x');
      for (const std::string& name : names)
        if (std::rename(dir.file(name).c_str(), dir.file(name + ".1").c_str()) != 0)
          return "rename " + name;
      raise(SIGHUP);
      std::set<std::string> expected;
      for (const std::string& name : names) expected.insert({name, name + ".1"});
      const std::set<std::string> found = names_in(dir.path());
      if (found == expected) return "";
      std::string listed = "the folder holds:";
      for (const std::string& name : found) listed += " '" + name + "'";
      return listed;
    });
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace mordane
