// tests/e2e_files_test.cc: the files the configuration names, when they are
// not what the proxy expects: a configuration or rule file that is a FIFO, a
// device, a socket or a directory, at start-up and at a reload; a trustfile
// that turns into a FIFO; a logfile and a jarfile that are FIFOs whose reader
// stops reading; a blocklist over its bound, one written while it is read,
// and a large one read beside the version in force.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/filters_support.h"
#include "tests/support/harness.h"

namespace mordane::e2e {
namespace {

std::string get_request(const std::string& url, const std::string& more = "") {
  return "GET " + url + " HTTP/1.0\r\n" + more + "\r\n";
}

bool is_blocked(const std::string& reply) {
  return reply.rfind("HTTP/1.0 202 Request for blocked URL\n", 0) == 0;
}

std::size_t count_in(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The kinds of name that are not a regular file, and what the proxy says of each.
enum class odd_kind { fifo, device, socket, directory };
struct odd_file {
  const char* what;
  odd_kind kind;
  const char* error;  // the error text of the proxy's line about it
};
const odd_file odd_files[] = {
    {"a FIFO", odd_kind::fifo, "is a FIFO, not a regular file"},
    {"a device (/dev/zero)", odd_kind::device, "is a device, not a regular file"},
    {"a Unix socket", odd_kind::socket, "is a socket, not a regular file"},
    {"a directory", odd_kind::directory, "Is a directory"},
};

// Makes path a name of that kind; whatever stood there before is replaced in
// one step where the kind allows it (rename), so a proxy never sees no file.
bool make_odd(const std::string& path, odd_kind kind) {
  const std::string fresh = path + ".odd";
  switch (kind) {
    case odd_kind::fifo:
      if (mkfifo(fresh.c_str(), 0600) != 0) return false;
      break;
    case odd_kind::device:
      if (symlink("/dev/zero", fresh.c_str()) != 0) return false;
      break;
    case odd_kind::socket: {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      if (fd < 0 || fresh.size() >= sizeof address.sun_path) return false;
      fresh.copy(address.sun_path, fresh.size());
      const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);  // the name stays
      if (!bound) return false;
      break;
    }
    case odd_kind::directory:
      // A directory cannot be renamed over a file.
      unlink(path.c_str());
      return mkdir(path.c_str(), 0700) == 0;
  }
  return std::rename(fresh.c_str(), path.c_str()) == 0;
}

// Every rule file a configuration names, with the word its failure line uses.
struct rule_file_word {
  const char* directive;
  const char* failure;  // "can't load %s '...'"
  const char* contents;  // a valid version
};
const rule_file_word rule_file_words[] = {
    {"blockfile", "blockfile", "blocked.invalid\n"},
    {"blocklist", "blocklist", "0.0.0.0 listed.invalid\n"},
    {"cookiefile", "cookiefile", "127.0.0.1\n"},
    {"trustfile", "trustfile", "~127.0.0.1\n+trusted.invalid\n"},
    {"forwardfile", "forwardfile", ". . direct .\n"},
    {"aclfile", "access control list", "permit 127.0.0.1\n"},
};

class FileKinds : public ProxyTest {
 protected:
  // Runs mordane with these arguments to its end; one still running after
  // five seconds has hung and is ended.
  run_result run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {mordane_bin};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_to_completion({.path = mordane_bin, .argv = argv}, dir, 5000);
  }
  std::string mordane_label() const { return label_of(mordane_bin, mordane_bin); }
};

TEST_F(FileKinds, ConfigurationFileThatIsNotARegularFileEndsStartUp) {
  for (const odd_file& odd : odd_files) {
    SCOPED_TRACE(odd.what);
    const std::string conf = dir.file(std::string("conf-") + std::to_string(int(odd.kind)));
    ASSERT_TRUE(make_odd(conf, odd.kind));
    const std::string said =
        mordane_label() + ": can't open configuration file '" + conf + "': " + odd.error + "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{conf}, std::vector<std::string>{"--check", conf},
          std::vector<std::string>{"--explain", conf, "http://a.invalid/"}}) {
      SCOPED_TRACE(args.front());
      const run_result r = run(args);
      EXPECT_FALSE(r.timed_out) << "the program did not return";
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, said);
    }
  }
}

TEST_F(FileKinds, RuleFileThatIsNotARegularFileEndsStartUp) {
  for (const rule_file_word& word : rule_file_words) {
    for (const odd_file& odd : odd_files) {
      SCOPED_TRACE(std::string(word.directive) + " that is " + odd.what);
      const std::string file = dir.file(std::string(word.directive) + std::to_string(int(odd.kind)));
      ASSERT_TRUE(make_odd(file, odd.kind));
      const std::string conf = dir.file("odd.conf");
      ASSERT_TRUE(write_file(conf, "listen-address 127.0.0.1:" + std::to_string(free_port()) +
                                       "\n" + word.directive + " " + file + "\n"));
      const std::string said = mordane_label() + ": can't load " + word.failure + " '" + file +
                               "': " + odd.error + "\n";
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{conf}, std::vector<std::string>{"--check", conf}}) {
        SCOPED_TRACE(args.front());
        const run_result r = run(args);
        EXPECT_FALSE(r.timed_out) << "the program did not return";
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
      }
    }
  }
}

TEST_F(FileKinds, RuleFilesReplacedByWhatIsNotARegularFileStayInForce) {
  origin_server origin({.pieces = {ok_response("served")}});
  std::size_t served = 0;
  for (const odd_file& odd : odd_files) {
    SCOPED_TRACE(odd.what);
    std::vector<std::string> directives;
    std::vector<std::string> files;
    for (const rule_file_word& word : rule_file_words) {
      files.push_back(dir.file(std::string("rules-") + std::to_string(int(odd.kind)) + "-" +
                               word.directive));
      ASSERT_TRUE(write_rule_file(files.back(), word.contents));
      directives.push_back(std::string(word.directive) + " " + files.back());
    }
    ASSERT_TRUE(start_proxy(directives));
    EXPECT_TRUE(is_blocked(fetch_raw(port, get_request("http://blocked.invalid/"))));
    for (const std::string& file : files) ASSERT_TRUE(make_odd(file, odd.kind));
    for (int i = 0; i < 3; ++i) {
      // The versions loaded before still decide, and browsing goes on.
      EXPECT_TRUE(is_blocked(fetch_raw(port, get_request("http://blocked.invalid/"))));
      EXPECT_TRUE(is_blocked(fetch_raw(port, get_request("http://listed.invalid/"))));
      EXPECT_EQ(body_of(fetch_raw(port, get_request(origin.url("/a")))), "served");
      EXPECT_TRUE(origin.wait_served(++served));
    }
    EXPECT_TRUE(proxy.running());
    const std::string logged = log();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const rule_file_word& word = rule_file_words[i];
      SCOPED_TRACE(word.directive);
      EXPECT_EQ(count_in(logged, label() + ": can't load " + word.failure + " '" + files[i] +
                                     "': " + odd.error + "\n"),
                1u)
          << logged;
      EXPECT_EQ(count_in(logged, label() + ": the " + word.directive + " '" + files[i] +
                                     "' loaded before stays in force\n"),
                1u)
          << logged;
    }
    stop_proxy();
  }
}

TEST_F(FileKinds, TrustfileThatTurnsIntoAFifoIsNotAppendedTo) {
  // Sites under .invalid are reached through the origin, as a parent proxy.
  origin_server origin({.pieces = {ok_response("served")}});
  const std::string trustfile = dir.file("trustfile");
  const std::string forwardfile = dir.file("forwardfile");
  ASSERT_TRUE(write_rule_file(trustfile, "+trusted.invalid\n"));
  ASSERT_TRUE(write_rule_file(forwardfile, "invalid 127.0.0.1:" + std::to_string(origin.port()) +
                                               " . .\n"));
  ASSERT_TRUE(start_proxy({"trustfile " + trustfile, "forwardfile " + forwardfile}));
  ASSERT_TRUE(make_odd(trustfile, odd_kind::fifo));
  // The trusted referrer of the version in force lets the site through; the
  // line that would teach the file the site goes nowhere, and nobody waits
  // for a reader of the FIFO.
  const std::string reply =
      fetch_raw(port, get_request("http://new.invalid/", "Referer: http://trusted.invalid/page\r\n"));
  EXPECT_EQ(body_of(reply), "served") << reply;
  EXPECT_TRUE(wait_for_log(label() + ": can't open trustfile '" + trustfile +
                           "' for appending: is a FIFO, not a regular file\n"))
      << log();
  EXPECT_TRUE(proxy.running());
}

// The proxy started on conf with its standard output (its log) going into
// out, a pipe or socket that the test never reads; stopped by its PID.
class proxy_on_descriptor {
 public:
  proxy_on_descriptor(const std::string& conf, int out) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(out, STDOUT_FILENO);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDIN_FILENO);
      dup2(null, STDERR_FILENO);
      execl(mordane_bin.c_str(), mordane_bin.c_str(), conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~proxy_on_descriptor() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  proxy_on_descriptor(const proxy_on_descriptor&) = delete;
  proxy_on_descriptor& operator=(const proxy_on_descriptor&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_F(FileKinds, StandardOutputWhoseReaderStopsDropsRecordsAndServes) {
  // The log on the standard output, a pipe or a socket (a service manager's
  // journal) that nobody reads: debug 16 copies every reply into it.
  origin_server origin({.pieces = {ok_response(std::string(256 * 1024, 'x'))}});
  struct given {
    const char* what;
    bool socket;
  };
  for (const given g : {given{"a pipe", false}, given{"a socket", true}}) {
    SCOPED_TRACE(g.what);
    int ends[2];
    ASSERT_EQ(g.socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                       : pipe2(ends, O_CLOEXEC),
              0);
    // ends[0] reads (never), ends[1] is the proxy's standard output.
    const int reader = ends[0];
    const int out = ends[1];
    const int proxy_port = free_port();
    const std::string conf = dir.file("stdout.conf");
    ASSERT_TRUE(write_file(conf, "listen-address 127.0.0.1:" + std::to_string(proxy_port) +
                                     "\ndebug 17\nmax-clients 1\n"));
    {
      proxy_on_descriptor running(conf, out);
      ASSERT_GT(running.pid(), 0);
      bool listening = false;
      for (int i = 0; i < 500 && !listening; ++i) {
        raw_client probe(proxy_port);
        listening = probe.connected();
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(listening);
      for (int i = 0; i < 3; ++i) {
        const run_result r = run_curl(proxy_port, {origin.url("/big")}, dir);
        EXPECT_EQ(r.status, 0) << "curl: " << r.err;
        EXPECT_EQ(r.out.size(), 256u * 1024);
      }
    }
    close(reader);
    close(out);
  }
}

// A FIFO in dir with a reader that the test holds and reads only when asked.
class stalled_reader {
 public:
  explicit stalled_reader(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) == 0) fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~stalled_reader() {
    if (fd_ >= 0) close(fd_);
  }
  bool ready() const { return fd_ >= 0; }
  // Everything the FIFO holds now.
  std::string drain() {
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    return got;
  }

 private:
  int fd_ = -1;
};

TEST_F(FileKinds, LogfileWhoseReaderStopsDropsRecordsAndServes) {
  // Debug 16 copies every byte the proxy sends into the log, so one reply
  // of 256 KiB fills the FIFO many times over.
  origin_server origin({.pieces = {ok_response(std::string(256 * 1024, 'x'))}});
  const std::string logfile = dir.file("log.fifo");
  stalled_reader reader(logfile);
  ASSERT_TRUE(reader.ready());
  ASSERT_TRUE(start_proxy({"logfile " + logfile, "debug 17", "max-clients 1"}));
  for (int i = 0; i < 3; ++i) {
    const run_result r = run_curl(port, {origin.url("/big")}, dir);
    EXPECT_EQ(r.status, 0) << "curl: " << r.err;
    EXPECT_EQ(r.out.size(), 256u * 1024);
  }
  // A reader that reads again hears how much it missed, from the one worker.
  reader.drain();
  std::string heard;
  for (int i = 0; i < 3 && heard.find(" log records dropped: the log did not take them\n") ==
                               std::string::npos;
       ++i) {
    EXPECT_EQ(body_of(fetch_raw(port, get_request("http://mordane.invalid/show-proxy-args")))
                  .empty(),
              false);
    heard += reader.drain();
  }
  EXPECT_NE(heard.find(" log records dropped: the log did not take them\n"), std::string::npos);
  EXPECT_TRUE(proxy.running());
}

TEST_F(FileKinds, JarfileWhoseReaderStopsDropsRecordsAndServes) {
  // 200 cookies of 200 bytes each: a few replies fill the FIFO.
  std::string header = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n";
  for (int i = 0; i < 200; ++i)
    header += "Set-Cookie: c" + std::to_string(i) + "=" + std::string(190, 'v') + "\r\n";
  origin_server origin({.pieces = {header + "\r\nserved"}});
  const std::string jarfile = dir.file("jar.fifo");
  stalled_reader reader(jarfile);
  ASSERT_TRUE(reader.ready());
  ASSERT_TRUE(start_proxy({"jarfile " + jarfile, "max-clients 1"}));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(body_of(fetch_raw(port, get_request(origin.url("/c")))), "served");
  EXPECT_FALSE(reader.drain().empty());
  EXPECT_EQ(body_of(fetch_raw(port, get_request(origin.url("/c")))), "served");
  EXPECT_TRUE(wait_for_log(" jarfile records dropped: the jarfile did not take them\n")) << log();
  EXPECT_TRUE(proxy.running());
}


// ---------------------------------------------------------------------------
// Downloaded lists: their bound, and lists written while they are read.

class Lists : public ProxyTest {
 protected:
  std::string list() const { return dir.file("hosts"); }
};

TEST_F(Lists, ListOverTheBoundFailsToLoadNamingTheBound) {
  const std::string said = label_of(mordane_bin, mordane_bin) + ": can't load blocklist '" +
                           list() + "': larger than 64 MiB, the most a blocklist may hold\n";
  ASSERT_TRUE(write_rule_file(list(), "0.0.0.0 listed.invalid\n"));
  ASSERT_TRUE(start_proxy({"blocklist " + list()}));
  EXPECT_TRUE(is_blocked(fetch_raw(port, get_request("http://listed.invalid/"))));
  // One byte over the bound (a sparse file: nothing of it is written). The
  // proxy does not read it, and the version in force stays.
  ASSERT_EQ(truncate(list().c_str(), (off_t{64} << 20) + 1), 0);
  // A list this large is looked at beside the version in force: the
  // failure comes with a later connection.
  for (int i = 0; i < 3 || (i < 200 && count_in(log(), said) == 0); ++i) {
    EXPECT_TRUE(is_blocked(fetch_raw(port, get_request("http://listed.invalid/"))));
    if (i >= 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(count_in(log(), said), 1u) << log();
  EXPECT_EQ(count_in(log(), label() + ": the blocklist '" + list() + "' loaded before stays in force\n"), 1u);
  stop_proxy();
  // At start the list ends the program.
  const std::string conf = dir.file("list.conf");
  ASSERT_TRUE(write_file(conf, "listen-address 127.0.0.1:" + std::to_string(free_port()) +
                                   "\nblocklist " + list() + "\n"));
  const run_result r =
      run_to_completion({.path = mordane_bin, .argv = {mordane_bin, "--check", conf}}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
}

TEST_F(Lists, ListWrittenInPlaceWhileReadIsReadAsOneVersion) {
  // Two versions of the same size, written over each other in place: one
  // names two domains a line, the other one. A load that read some lines of
  // each would take a count of domains between the two.
  constexpr int lines = 50000;
  std::string two_a_line;
  std::string one_a_line;
  char line[64];
  for (int i = 0; i < lines; ++i) {
    snprintf(line, sizeof line, "0.0.0.0 a%06d.invalid b%06d.invalid\n", i, i);
    two_a_line += line;
    snprintf(line, sizeof line, "0.0.0.0 c%06d-bbbbbbbbbbbbbbb.invalid\n", i);
    one_a_line += line;
  }
  ASSERT_EQ(two_a_line.size(), one_a_line.size());
  ASSERT_TRUE(write_rule_file(list(), two_a_line));
  ASSERT_TRUE(start_proxy({"blocklist " + list()}));

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const int fd = open(list().c_str(), O_WRONLY | O_CLOEXEC);
    for (int round = 0; fd >= 0 && !stop; ++round) {
      const std::string& text = round % 2 == 0 ? one_a_line : two_a_line;
      if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    if (fd >= 0) close(fd);
  });
  // Every connection makes the listener look at the list, and read it again
  // when it changed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until)
    fetch_raw(port, get_request("http://a000001.invalid/"));
  stop = true;
  writer.join();

  const std::string prefix = label() + ": blocklist '" + list() + "': ";
  const std::string logged = log();
  std::size_t loads = 0;
  for (std::size_t at = logged.find(prefix); at != std::string::npos;
       at = logged.find(prefix, at + 1)) {
    const std::string counts = logged.substr(at + prefix.size(), logged.find('\n', at) - at - prefix.size());
    ++loads;
    EXPECT_TRUE(counts == std::to_string(lines) + " domains taken (0 exceptions), 0 lines skipped" ||
                counts == std::to_string(2 * lines) + " domains taken (0 exceptions), 0 lines skipped")
        << counts;
  }
  EXPECT_GE(loads, 1u);
  EXPECT_TRUE(proxy.running());
}


// A hosts list of lines lines, each naming prefix and its number under .invalid.
std::string hosts_list(const std::string& prefix, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "0.0.0.0 " + prefix + std::to_string(i) + ".invalid\n";
  return text;
}

TEST_F(Lists, LargeListIsReadBesideTheVersionInForce) {
  // Over 8 MiB: a changed version is read by a child of the listener while
  // the connections go on with the version in force.
  constexpr int lines = 350000;
  ASSERT_TRUE(write_rule_file(list(), hosts_list("old", lines)));
  ASSERT_TRUE(start_proxy({"blocklist " + list()}));
  EXPECT_TRUE(is_blocked(fetch_raw(port, get_request("http://old1.invalid/"))));
  ASSERT_TRUE(write_rule_file(list() + ".new", hosts_list("new", lines)));
  ASSERT_EQ(std::rename((list() + ".new").c_str(), list().c_str()), 0);
  // The connection that finds the change is served at once, by the
  // version in force: the new list cannot be read yet.
  const std::string first = fetch_raw(port, get_request("http://new1.invalid/"));
  EXPECT_FALSE(is_blocked(first)) << first;
  // A later connection gets the new version once the child has handed it back.
  bool taken = false;
  for (int i = 0; i < 500 && !taken; ++i) {
    taken = is_blocked(fetch_raw(port, get_request("http://new1.invalid/")));
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(taken) << log();
  EXPECT_FALSE(is_blocked(fetch_raw(port, get_request("http://old1.invalid/"))));
  EXPECT_EQ(count_in(log(), label() + ": blocklist '" + list() + "': " + std::to_string(lines) +
                                " domains taken (0 exceptions), 0 lines skipped\n"),
            2u)
      << log();
  EXPECT_TRUE(proxy.running());
}

}  // namespace
}  // namespace mordane::e2e
