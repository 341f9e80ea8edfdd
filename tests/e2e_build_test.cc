// tests/e2e_build_test.cc: a first run on a bare machine: "make run" checks
// the packages building needs (scripts/ensure-packages build) and names the
// missing ones in one line before anything is built; without GoogleTest it
// configures and builds only the two programs, in a build folder of its own,
// and starts the proxy.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace mordane::e2e {
namespace {

bool exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// make or cmake in the source tree, without what an outer make passes down.
command in_source_tree(std::vector<std::string> words) {
  std::vector<std::string> argv = {"env", "-u", "MAKEFLAGS", "-u", "MFLAGS", "-u", "MAKELEVEL"};
  argv.insert(argv.end(), words.begin(), words.end());
  return {.path = "/usr/bin/env", .argv = argv};
}

TEST(FirstRun, MakeRunNeedsNoGoogleTest) {
  temp_dir dir;
  const std::string build = dir.file("build");
  // CMAKE_DISABLE_FIND_PACKAGE_GTest makes GoogleTest as absent as on a
  // machine without it; RUN_ARGS makes the started proxy answer and end.
  const run_result r = run_to_completion(
      in_source_tree({"make", "-C", source_dir, "run", "BUILD=" + build, "JOBS=4",
                      "CMAKE_FLAGS=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "RUN_ARGS=--version"}),
      dir, 400000, "make-run");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nmordane 2.0.1\n"), std::string::npos) << r.out;
  // Everything the build needs is here: the package check says nothing.
  EXPECT_EQ((r.out + r.err).find("Debian packages"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(exists(build + "/mordane"));
  EXPECT_TRUE(exists(build + "/mordane-gif"));
  // Nothing of the tests was built or even configured.
  for (const char* test_program : {"records_test", "loaders_test", "e2e_cli_test", "libmordane_harness.a"})
    EXPECT_FALSE(exists(build + "/" + test_program)) << test_program;
  EXPECT_EQ(read_file(build + "/CTestTestfile.cmake"), "");

  // Installed as the README says, under a prefix of one's own: the user unit
  // lies where "systemctl --user" looks and starts the installed program.
  const std::string prefix = dir.file("prefix");
  const run_result installed = run_to_completion(
      in_source_tree({"cmake", "--install", build, "--prefix", prefix}), dir, 120000, "install");
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  for (const char* file : {"/bin/mordane", "/bin/mordane-gif", "/share/man/man1/mordane.1",
                           "/share/doc/mordane/examples/mordane.conf",
                           "/share/doc/mordane/examples/mordane.logrotate"})
    EXPECT_TRUE(exists(prefix + file)) << file;
  const std::string unit = read_file(prefix + "/share/systemd/user/mordane.service");
  EXPECT_NE(unit.find("\nExecStart=" + prefix + "/bin/mordane %h/.config/mordane/mordane.conf\n"),
            std::string::npos)
      << unit;

  // Asking for the tests where GoogleTest is missing fails at once, saying so.
  const run_result asked = run_to_completion(
      in_source_tree({"cmake", "-S", source_dir, "-B", dir.file("with-tests"),
                      "-DMORDANE_TESTS=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"}),
      dir, 120000, "with-tests");
  EXPECT_NE(asked.status, 0);
  EXPECT_NE((asked.out + asked.err).find("GTest"), std::string::npos) << asked.out << asked.err;
}

// The package check against a list of its own: only named, never installed
// (the tests run as root in their namespace, where apt-get has no network).
run_result ensure_packages(const temp_dir& dir, const std::string& list,
                           std::vector<std::string> words) {
  std::vector<std::string> argv = {"env", "MORDANE_PACKAGE_LIST=" + list, "MORDANE_NO_INSTALL=1"};
  argv.insert(argv.end(), words.begin(), words.end());
  return run_to_completion({.path = "/usr/bin/env", .argv = argv}, dir, 60000, "ensure");
}

TEST(FirstRun, MissingPackagesAreNamedInOneLine) {
  temp_dir dir;
  const std::string script = source_dir + "/scripts/ensure-packages";
  const std::string list = dir.file("packages.txt");
  // Present: a command and a file that every machine here has.
  ASSERT_TRUE(write_file(list,
                         "# a comment\n[build]\nsh sh-pkg\n/nonexistent/build.h build-dev\n"
                         "/bin/sh bin-pkg\n\n[test]\n/nonexistent/test.h test-dev\n"
                         "no-such-command-here test-tool\n"));
  struct check_case {
    std::vector<std::string> args;
    std::string missing;  // "": all there
  };
  const check_case cases[] = {
      {{script, "build"}, " build-dev"},
      // The tests need what the build needs, and their own.
      {{script, "test"}, " build-dev test-dev test-tool"},
      {{script}, " build-dev test-dev test-tool"},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const run_result r = ensure_packages(dir, list, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // One line, whoever runs it; "sudo " only for someone other than root.
    const std::string line = "missing Debian packages:" + c.missing +
                             "; install them with: " + (geteuid() == 0 ? "" : "sudo ") +
                             "apt-get install" + c.missing + "\n";
    EXPECT_EQ(r.err, line);
  }
  ASSERT_TRUE(write_file(list, "[build]\nsh sh-pkg\n[test]\n/nonexistent/test.h test-dev\n"));
  const run_result built = ensure_packages(dir, list, {script, "build"});
  EXPECT_EQ(built.status, 0);
  EXPECT_EQ(built.out + built.err, "");

  // make run stops at the check, before it configures anything.
  ASSERT_TRUE(write_file(list, "[build]\n/nonexistent/libpsl.h libpsl-dev\n"));
  const std::string build = dir.file("build");
  const run_result made = ensure_packages(
      dir, list,
      {"env", "-u", "MAKEFLAGS", "-u", "MFLAGS", "-u", "MAKELEVEL", "make", "-s", "-C", source_dir,
       "run", "BUILD=" + build, "RUN_ARGS=--version"});
  EXPECT_NE(made.status, 0);
  EXPECT_NE(made.err.find("missing Debian packages: libpsl-dev; install them with: "),
            std::string::npos)
      << made.err;
  EXPECT_EQ(made.out.find("mordane 2.0.1"), std::string::npos) << made.out;
  EXPECT_FALSE(exists(build));
}

TEST(FirstRun, TheListNamesWhatTheBuildNeedsApartFromTheTests) {
  // The README tells a person which packages building needs; the build
  // section of the list holds them, and this machine has them all.
  const std::string list = read_file(source_dir + "/scripts/packages.txt");
  const std::size_t build = list.find("\n[build]\n"), test = list.find("\n[test]\n");
  ASSERT_NE(build, std::string::npos);
  ASSERT_NE(test, std::string::npos);
  ASSERT_LT(build, test);
  const std::string build_section = list.substr(build, test - build);
  const std::string readme = read_file(source_dir + "/README.md");
  for (const char* package : {" cmake\n", " g++\n", " make\n", " libpsl-dev\n", " libssl-dev\n"}) {
    EXPECT_NE(build_section.find(package), std::string::npos) << package;
    const std::string name = std::string(package).substr(1, std::strlen(package) - 2);
    EXPECT_NE(readme.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(list.find("libgtest-dev"), list.find("libgtest-dev", test)) << "GoogleTest is for the tests";
  temp_dir dir;
  const run_result r = ensure_packages(dir, source_dir + "/scripts/packages.txt",
                                       {source_dir + "/scripts/ensure-packages", "build"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace mordane::e2e
