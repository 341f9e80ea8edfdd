// core/workers_test.cc: the listener's processes as far as they can be driven
// without the accept loop: the files a hang-up reopens. Each case runs in a
// process of its own, since the signal handling and the process bookkeeping
// are the program's globals.
#include "core/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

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
