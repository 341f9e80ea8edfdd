// tests/e2e_inspect_test.cc: the local authority and the inspectfile through
// the built programs: --make-ca's files and words (checked with the openssl
// tool), every refusal of start-up, --check and the status page, a reload
// that fails, and where the authority's key lives while the proxy runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/filters_support.h"
#include "tests/support/harness.h"

namespace mordane::e2e {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

std::string get_request(const std::string& url) { return "GET " + url + " HTTP/1.0\r\n\r\n"; }

class Inspection : public ProxyTest {
 protected:
  run_result run(const std::vector<std::string>& args, const std::string& program = mordane_bin) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_to_completion({.path = program, .argv = argv}, dir);
  }
  // An authority for example.test and 127.0.0.1 in DIR/ca.
  void make_ca() {
    const run_result made = run({"--make-ca", ca_dir(), "example.test", "127.0.0.1"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }
  std::string ca_dir() const { return dir.file("ca"); }
  std::string inspectfile() const { return dir.file("inspectfile"); }
  // The output of the openssl tool on ca.pem.
  std::string openssl_x509(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"openssl", "x509", "-in", ca_dir() + "/ca.pem", "-noout"};
    argv.insert(argv.end(), options.begin(), options.end());
    return run_to_completion({.argv = argv}, dir).out;
  }
};

TEST_F(Inspection, MakeCaWritesPrivateFilesAndSaysHowToInstallThem) {
  for (const std::string& program : {mordane_bin, mordane_gif_bin}) {
    SCOPED_TRACE(program);
    const std::string folder = dir.file(program == mordane_bin ? "ca" : "ca-gif");
    const run_result made = run({"--make-ca", folder, "example.test", "10.0.0.0/8"}, program);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder + "/ca.key"), 0600u);
    EXPECT_EQ(mode_of(folder + "/ca.pem"), 0644u);
    // The fingerprint it prints is the one the openssl tool computes.
    const std::string tool = run_to_completion(
        {.argv = {"openssl", "x509", "-in", folder + "/ca.pem", "-noout", "-fingerprint",
                  "-sha256"}},
        dir).out;
    const std::size_t equals = tool.find('=');
    ASSERT_NE(equals, std::string::npos) << tool;
    const std::string fingerprint = tool.substr(equals + 1, tool.find('\n') - equals - 1);
    EXPECT_NE(made.out.find("SHA-256 fingerprint: " + fingerprint + "\n"), std::string::npos)
        << made.out;
    EXPECT_NE(made.out.find("certutil -d sql:$HOME/.pki/nssdb -A -t C,, -n 'mordane local "
                            "authority' -i " + folder + "/ca.pem"),
              std::string::npos)
        << made.out;
    EXPECT_NE(made.out.find("{\"policies\": {\"Certificates\": {\"Install\": [\"" + folder +
                            "/ca.pem\"]}}}"),
              std::string::npos)
        << made.out;
    EXPECT_NE(made.out.find("only for example.test, 10.0.0.0/8"), std::string::npos) << made.out;

    // Never overwritten: a second run fails and leaves both files as they were.
    const std::string key = read_file(folder + "/ca.key");
    const std::string cert = read_file(folder + "/ca.pem");
    const run_result again = run({"--make-ca", folder}, program);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("never overwritten"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(folder + "/ca.key"), key);
    EXPECT_EQ(read_file(folder + "/ca.pem"), cert);
  }
  const std::string text = openssl_x509({"-text"});
  EXPECT_NE(text.find("X509v3 Name Constraints: critical"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:example.test"), std::string::npos) << text;
  EXPECT_NE(text.find("IP:10.0.0.0/255.0.0.0"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:TRUE, pathlen:0"), std::string::npos) << text;
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;

  // Without domains it says what that means.
  const run_result open = run({"--make-ca", dir.file("open")});
  EXPECT_EQ(open.status, 0);
  EXPECT_NE(open.out.find("no name constraints"), std::string::npos) << open.out;
}

TEST_F(Inspection, StartUpRefusesWhatCannotBeTrusted) {
  make_ca();
  ASSERT_TRUE(write_file(dir.file("other.pem"), ""));
  const std::string key = ca_dir() + "/ca.key";
  const std::string key_text = read_file(key);
  struct refusal {
    const char* what;
    std::vector<std::string> directives;
    std::string inspect_lines;
    std::function<void()> spoil;
    std::string message;
  };
  const refusal cases[] = {
      {"key readable by group", {"ca-dir " + ca_dir()}, "", [&] { chmod(key.c_str(), 0640); },
       "the authority's key '" + key + "' is open to group or others (mode 0640)"},
      {"key of another user", {"ca-dir " + ca_dir()}, "",
       [&] { ASSERT_EQ(geteuid() == 0 ? chown(key.c_str(), 65534, 65534) : 0, 0); },
       "the authority's key '" + key + "' is not owned by the user running the proxy"},
      {"no authority", {"ca-dir " + dir.file("none")}, "", [] {},
       "can't read the authority's certificate '" + dir.file("none") + "/ca.pem'"},
      {"key unreadable", {"ca-dir " + ca_dir()}, "", [&] { unlink(key.c_str()); },
       "can't read the authority's key '" + key + "'"},
      {"key not a key",
       {"ca-dir " + ca_dir(), "inspectfile " + inspectfile()},
       "example.test\n",
       [&] { write_file(key, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"); },
       "the authority's key '" + key + "' holds no private key"},
      {"inspectfile without ca-dir", {"inspectfile " + inspectfile()}, "example.test\n", [] {},
       "inspectfile '" + inspectfile() + "' needs a ca-dir"},
      {"a line outside the constraints",
       {"ca-dir " + ca_dir(), "inspectfile " + inspectfile()},
       "example.test\n~bank.test\nother.test\n",
       [] {},
       "inspectfile line 3: 'other.test' is outside the names the authority may vouch for\n" +
           label_of(mordane_bin, mordane_bin) + ": can't load inspectfile '" + inspectfile() +
           "': Invalid argument\n"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    if (geteuid() != 0 && std::string_view(c.what) == "key of another user") continue;
    ASSERT_TRUE(write_file(inspectfile(), c.inspect_lines));
    std::string config;
    for (const std::string& line : c.directives) config += line + "\n";
    config += "listen-address 127.0.0.1:" + std::to_string(free_port()) + "\n";
    ASSERT_TRUE(write_file(dir.file("refused.conf"), config));
    c.spoil();
    const run_result started = run({dir.file("refused.conf")});
    EXPECT_EQ(started.status, 1);
    EXPECT_NE(started.out.find(c.message), std::string::npos) << started.out;
    EXPECT_EQ(started.out.find("listening on"), std::string::npos) << started.out;
    // --check refuses the same.
    const run_result checked = run({"--check", dir.file("refused.conf")});
    EXPECT_EQ(checked.status, 1);
    EXPECT_NE(checked.out.find(c.message), std::string::npos) << checked.out;
    unlink(key.c_str());
    ASSERT_TRUE(write_file(key, key_text));
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  }
}

TEST_F(Inspection, CheckStatusPageAndReloadsShowTheInspectfileAndTheAuthority) {
  make_ca();
  ASSERT_TRUE(write_file(inspectfile(), "example.test\n~bank.example.test\n"));
  const std::vector<std::string> directives = {"ca-dir " + ca_dir(), "inspectfile " + inspectfile()};
  ASSERT_TRUE(write_file(dir.file("check.conf"),
                         directives[0] + "\n" + directives[1] + "\n"));
  const run_result checked = run({"--check", dir.file("check.conf")});
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_NE(checked.out.find("inspectfile '" + inspectfile() + "': 2 rules\n"), std::string::npos)
      << checked.out;
  std::string fingerprint = openssl_x509({"-fingerprint", "-sha256"});
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  fingerprint = fingerprint.substr(0, fingerprint.find('\n'));
  EXPECT_NE(checked.out.find("SHA-256 fingerprint " + fingerprint), std::string::npos)
      << checked.out;

  ASSERT_TRUE(start_proxy(directives));
  std::string page = fetch_raw(port, get_request("http://mordane.invalid/show-proxy-args"));
  EXPECT_NE(page.find("SHA-256 fingerprint " + fingerprint), std::string::npos) << page;
  EXPECT_NE(page.find("~bank.example.test"), std::string::npos) << page;
  EXPECT_EQ(page.find("PRIVATE KEY"), std::string::npos);

  // A new version that does not load keeps the one in force, and says so.
  ASSERT_TRUE(write_rule_file(inspectfile(), "example.test\nother.test\n", {.tv_sec = 5, .tv_nsec = 0}));
  page = fetch_raw(port, get_request("http://mordane.invalid/show-proxy-args"));
  EXPECT_NE(page.find("~bank.example.test"), std::string::npos) << page;
  EXPECT_TRUE(wait_for_log("can't load inspectfile '" + inspectfile() + "': Invalid argument"))
      << log();
  EXPECT_TRUE(wait_for_log("the inspectfile '" + inspectfile() + "' loaded before stays in force"))
      << log();
  // One that loads takes its place.
  ASSERT_TRUE(write_rule_file(inspectfile(), "www.example.test\n", {.tv_sec = 10, .tv_nsec = 0}));
  page = fetch_raw(port, get_request("http://mordane.invalid/show-proxy-args"));
  EXPECT_NE(page.find("www.example.test"), std::string::npos) << page;
  EXPECT_EQ(page.find("~bank.example.test"), std::string::npos) << page;
}

// The private scalar of ca.key, as lower-case hex, from the openssl tool.
std::string private_scalar(const std::string& key_path, const temp_dir& dir) {
  const std::string text =
      run_to_completion({.argv = {"openssl", "pkey", "-in", key_path, "-noout", "-text"}}, dir).out;
  const std::size_t from = text.find("priv:");
  const std::size_t to = text.find("pub:");
  std::string hex;
  for (std::size_t i = from + 5; from != std::string::npos && i < to; ++i)
    if (std::isxdigit(static_cast<unsigned char>(text[i]))) hex += text[i];
  return hex;
}

// Whether the memory of process pid holds bytes, read through /proc.
bool memory_holds(pid_t pid, const std::string& bytes) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  FILE* mem = fopen(("/proc/" + std::to_string(pid) + "/mem").c_str(), "rb");
  if (!maps || mem == nullptr) {
    if (mem != nullptr) fclose(mem);
    return false;
  }
  bool found = false;
  std::string line;
  while (!found && std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[8] = {};
    if (sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos)
      continue;
    // Reserved ranges (a sanitizer's shadow memory) are no heap worth reading.
    constexpr unsigned long largest_region = 1ul << 30;
    if (to - from > largest_region) continue;
    // In pieces that overlap by the length of what is looked for.
    constexpr std::size_t piece = 1 << 20;
    std::string bytes_read(piece + bytes.size(), '\0');
    for (unsigned long at = from; !found && at < to; at += piece) {
      const std::size_t want = std::min<unsigned long>(piece + bytes.size(), to - at);
      if (fseeko(mem, static_cast<off_t>(at), SEEK_SET) != 0) break;
      const std::size_t got = fread(bytes_read.data(), 1, want, mem);
      clearerr(mem);
      found = std::string_view(bytes_read.data(), got).find(bytes) != std::string_view::npos;
      if (got < want) break;
    }
  }
  fclose(mem);
  return found;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> pids;
  std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                     "/children");
  pid_t pid;
  while (list >> pid) pids.push_back(pid);
  return pids;
}

TEST_F(Inspection, OnlyTheCertificateProcessHoldsTheKey) {
  if (geteuid() != 0) GTEST_SKIP() << "reading another process's memory needs root";
  make_ca();
  ASSERT_TRUE(write_file(inspectfile(), "example.test\n"));
  ASSERT_TRUE(start_proxy({"ca-dir " + ca_dir(), "inspectfile " + inspectfile(), "debug 2"}));
  const std::string hex = private_scalar(ca_dir() + "/ca.key", dir);
  ASSERT_EQ(hex.size(), 64u);
  std::string secret;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    secret += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));

  // A connection, so that workers exist and have served.
  fetch_raw(port, get_request("http://mordane.invalid/show-proxy-args"));
  const std::string logged = log();
  const std::string started = "certificate process ";
  const std::size_t at = logged.find(started);
  ASSERT_NE(at, std::string::npos) << logged;
  const pid_t signer = std::atoi(logged.c_str() + at + started.size());
  ASSERT_GT(signer, 0) << logged;
  const std::vector<pid_t> children = children_of(proxy.pid());
  ASSERT_GE(children.size(), 2u);  // the certificate process and at least one worker
  EXPECT_TRUE(memory_holds(signer, secret));  // the search finds it where it is
  EXPECT_FALSE(memory_holds(proxy.pid(), secret));
  for (const pid_t child : children) {
    if (child == signer) continue;
    SCOPED_TRACE(child);
    EXPECT_FALSE(memory_holds(child, secret));
  }

  // The certificate process ends with the listener.
  stop_proxy();
  bool gone = false;
  for (int waited = 0; waited < wait_ms && !gone; waited += 20) {
    gone = kill(signer, 0) != 0;
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace mordane::e2e
