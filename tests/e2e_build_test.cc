// tests/e2e_build_test.cc: a first run on a machine without GoogleTest:
// "make run" configures and builds only the two programs, in a build folder of
// its own, and starts the proxy.
#include <sys/stat.h>

#include <string>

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
  EXPECT_TRUE(exists(build + "/mordane"));
  EXPECT_TRUE(exists(build + "/mordane-gif"));
  // Nothing of the tests was built or even configured.
  for (const char* test_program : {"records_test", "loaders_test", "e2e_cli_test", "libmordane_harness.a"})
    EXPECT_FALSE(exists(build + "/" + test_program)) << test_program;
  EXPECT_EQ(read_file(build + "/CTestTestfile.cmake"), "");

  // Asking for the tests where GoogleTest is missing fails at once, saying so.
  const run_result asked = run_to_completion(
      in_source_tree({"cmake", "-S", source_dir, "-B", dir.file("with-tests"),
                      "-DMORDANE_TESTS=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"}),
      dir, 120000, "with-tests");
  EXPECT_NE(asked.status, 0);
  EXPECT_NE((asked.out + asked.err).find("GTest"), std::string::npos) << asked.out << asked.err;
}

}  // namespace
}  // namespace mordane::e2e
