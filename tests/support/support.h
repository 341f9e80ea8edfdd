// tests/support/support.h: what unit and end-to-end tests alike need around the
// code under test: a temporary folder of their own, whole files, and loopback
// ports and sockets.
#pragma once
#include <string>
#include <string_view>

namespace mordane::support {

// ---- files and folders --------------------------------------------------------

// A fresh folder under $TMPDIR (or /tmp), named prefix-XXXXXX and removed with
// its contents when the owner goes out of scope. When it cannot be made, the
// test fails (ADD_FAILURE) and path() is empty.
class temp_dir {
 public:
  explicit temp_dir(std::string_view prefix = "mordane-test");
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file's contents; false when it cannot be written.
bool write_file(const std::string& path, std::string_view bytes);

// ---- loopback ---------------------------------------------------------------------

// A TCP port on host (dotted IPv4) that nothing listened on a moment ago (bound
// to port 0, then closed), or 0 when no socket could be bound. Another process
// may take it in between: callers retry on a bind failure.
int free_port(const std::string& host = "127.0.0.1");
// The local port of socket fd, or -1 when it has none.
int bound_port(int fd);
// true when fd has something to read (or has reached its end) within timeout_ms.
bool readable_within(int fd, int timeout_ms);

}  // namespace mordane::support
