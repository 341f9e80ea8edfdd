// core/records_test.cc: text lists, the socket helpers and error reporting.
#include "core/records.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace mordane {
namespace {

// Sends log_stream into memory for the test and restores it afterwards.
class CapturedLog : public ::testing::Test {
 protected:
  // Both log_stream and settings are process-wide, so their values are saved first. The swap comes
  // after the check, so log_stream never points at a stream that failed to open.
  void SetUp() override {
    saved_stream_ = log_stream;
    saved_flags_ = settings.debug_flags;
    // The stream owns the growth of buffer_ and refreshes buffer_ and size_ only on a flush or
    // close, so neither may be read before one of these.
    capture_ = open_memstream(&buffer_, &size_);
    ASSERT_NE(capture_, nullptr);
    log_stream = capture_;
  }
  // log_stream is put back before the capture is closed, so it never refers to a closed stream.
  // The buffer is freed last because fclose may still write to it or move it.
  void TearDown() override {
    log_stream = saved_stream_;
    settings.debug_flags = saved_flags_;
    fclose(capture_);
    free(buffer_);
  }
  // Returns all that was logged since SetUp, not just the newest part, so a later check in the
  // same test must expect the earlier text again. Building from buffer_ and size_ keeps NUL bytes.
  std::string logged() {
    fflush(capture_);
    return std::string(buffer_, size_);
  }

 private:
  FILE* saved_stream_ = nullptr;
  int saved_flags_ = 0;
  FILE* capture_ = nullptr;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
};

// A connected pair of stream sockets, closed at the end of the test.
struct socket_pair {
  // -1 means the pair doesn't own that end. A test that closes an end or hands it to a unique_fd
  // sets it to -1, or the destructor would close the number a second time.
  int near = -1;
  int far = -1;
  socket_pair() {
    int fds[2];
    // On failure both ends stay -1, which is why tests assert near >= 0 before they use the pair.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      near = fds[0];
      far = fds[1];
    }
  }
  ~socket_pair() {
    if (near >= 0) close(near);
    if (far >= 0) close(far);
  }
};

// Asks only whether the number is in use. A descriptor opened between the close and this check
// could take the same number and make it look open.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(TextList, JoinEndsEveryTextWithCrLfAndSkipsRemovedElements) {
  text_list empty;
  EXPECT_EQ(text_list_join(empty), "");

  text_list list;
  text_list_append(list, "a text");
  list.items.emplace_back(std::nullopt);  // an element a header handler removed
  text_list_append(list, "");
  // "a text" gives its bytes and CR LF, the removed element gives nothing, and the empty text
  // still gives its own CR LF.
  EXPECT_EQ(text_list_join(list), "a text\r\n\r\n");
}

TEST(TextList, AppendKeepsOrderAndCopiesTheText) {
  text_list list;
  std::string text = "first";
  text_list_append(list, text);
  // Changes the source after the append; a list that only referred to it would join as "First".
  text[0] = 'F';
  text_list_append(list, "second");
  EXPECT_EQ(text_list_join(list), "first\r\nsecond\r\n");
}

TEST(TextList, ClearLeavesAnEmptyListReadyForReuse) {
  text_list list;
  text_list_append(list, "GET / HTTP/1.0");
  text_list_append(list, "Accept: */*");
  text_list_clear(list);
  EXPECT_EQ(text_list_join(list), "");
  text_list_append(list, "HTTP/1.0 200 OK");
  EXPECT_EQ(text_list_join(list), "HTTP/1.0 200 OK\r\n");
}

using SockWrite = CapturedLog;

TEST_F(SockWrite, WritesTheBytesInOneCall) {
  socket_pair pair;
  ASSERT_GE(pair.near, 0);
  settings.debug_flags = 0;
  const char bytes[] = "GET / HTTP/1.0\r\n\0tail";
  // Drops only the NUL that ends the literal: 16 bytes up to the line feed, the embedded NUL and
  // "tail" make 21. strlen would stop at 16.
  const int length = static_cast<int>(sizeof bytes - 1);
  EXPECT_EQ(sock_write(pair.near, bytes, length), length);
  char received[64];
  ASSERT_EQ(read(pair.far, received, sizeof received), length);
  EXPECT_EQ(std::string(received, length), std::string(bytes, length));
  EXPECT_EQ(logged(), "");
}

TEST_F(SockWrite, NothingToWriteReturnsZeroAndLogsNothing) {
  socket_pair pair;
  ASSERT_GE(pair.near, 0);
  // Raw copying is on so that a copy logged before the length check would show up.
  settings.debug_flags = debug_raw;
  EXPECT_EQ(sock_write(pair.near, "abc", 0), 0);
  EXPECT_EQ(sock_write(pair.near, "abc", -1), 0);
  EXPECT_EQ(logged(), "");
  // With an empty socket a blocking read would hang the test; non-blocking, it returns -1 at once.
  fcntl(pair.far, F_SETFL, O_NONBLOCK);
  char byte;
  EXPECT_EQ(read(pair.far, &byte, 1), -1);  // nothing was sent
}

TEST_F(SockWrite, RawDebugCopiesTheWholeBlockToTheLog) {
  socket_pair pair;
  ASSERT_GE(pair.near, 0);
  settings.debug_flags = debug_raw | debug_connect;
  // The explicit length keeps the bytes after the NUL; without it the string would be just "a".
  const std::string block("a\0b\r\n", 5);
  EXPECT_EQ(sock_write(pair.near, block), 5);
  EXPECT_EQ(logged(), block);

  // Other bits alone copy nothing.
  settings.debug_flags = debug_request | debug_connect | debug_scan;
  EXPECT_EQ(sock_write(pair.near, block), 5);
  // Still a single copy, the one from the first write, because logged() returns the whole capture.
  EXPECT_EQ(logged(), block);
}

TEST_F(SockWrite, FailedWriteReturnsMinusOneWithErrno) {
  settings.debug_flags = 0;
  errno = 0;
  EXPECT_EQ(sock_write(-1, "abc", 3), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SockRead, ReadsAtMostTheLengthAndZeroAtEndOfStream) {
  socket_pair pair;
  ASSERT_GE(pair.near, 0);
  ASSERT_EQ(write(pair.far, "abcdef", 6), 6);
  char buffer[16] = {};
  EXPECT_EQ(sock_read(pair.near, buffer, 0), 0);  // reads nothing at all
  // Getting "abcd" here also proves that the zero-length call before it consumed nothing. Of the
  // six bytes sent, two remain for the next read, which returns 2 although it offers 16.
  EXPECT_EQ(sock_read(pair.near, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(sock_read(pair.near, buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "ef");
  close(pair.far);
  pair.far = -1;
  EXPECT_EQ(sock_read(pair.near, buffer, sizeof buffer), 0);
  EXPECT_EQ(sock_read(-1, buffer, sizeof buffer), -1);
}

TEST(SockClose, ClosesTheDescriptor) {
  socket_pair pair;
  ASSERT_GE(pair.near, 0);
  sock_close(pair.near);
  EXPECT_FALSE(fd_is_open(pair.near));
  pair.near = -1;
}

TEST(ErrnoText, GivesTheSystemTextOrTheNumber) {
  EXPECT_EQ(errno_text(ECONNREFUSED), std::strerror(ECONNREFUSED));
  EXPECT_EQ(errno_text(EINVAL), std::strerror(EINVAL));
  // Numbers the system has no message for, too large or negative, take the numeric form.
  EXPECT_EQ(errno_text(98765), "(errno = 98765)");
  EXPECT_EQ(errno_text(-3), "(errno = -3)");
}

using LogErrno = CapturedLog;

TEST_F(LogErrno, PrefixStandsBeforeTheErrorText) {
  // Fetched before errno is set, so that the strerror call can't disturb the value under test.
  const std::string refused = std::strerror(ECONNREFUSED);
  errno = ECONNREFUSED;
  log_errno(log_stream, "mordane: connect");
  EXPECT_EQ(logged(), "mordane: connect: " + refused + "\n");
}

TEST_F(LogErrno, EmptyOrMissingPrefixCompletesTheLineBefore) {
  const std::string refused = std::strerror(ECONNREFUSED);
  // Ends without a line feed, so the error text logged next finishes this same line.
  log_printf("%s: connect to: %s failed: ", "mordane", "example.test");
  errno = ECONNREFUSED;
  log_errno(log_stream, "");
  // Set again because the call before may have changed errno.
  errno = ECONNREFUSED;
  log_errno(log_stream, nullptr);
  EXPECT_EQ(logged(), "mordane: connect to: example.test failed: " + refused + "\n" + refused + "\n");
}

using LogText = CapturedLog;

TEST_F(LogText, WritesEveryByteIncludingNul) {
  log_text(std::string_view("GIF\0\x01", 5));
  log_text("");
  EXPECT_EQ(logged(), std::string("GIF\0\x01", 5));
}

TEST_F(LogText, HeldLineGathersWhatIsLoggedUntilItIsCompleted) {
  // Nothing reaches the log while the line is held; the pieces logged in the
  // meantime land inside it, in order, and the whole line is written once.
  log_hold("mordane: connect to: h ... ");
  log_text("SOCKS4 negotiation read failed...");
  log_raw(std::string_view("\x04\x01", 2));
  EXPECT_EQ(logged(), "");
  log_complete("OK\n");
  // The escape \x01 ends before "OK" because O is not a hex digit; a following letter from A to F
  // would be read as part of it.
  EXPECT_EQ(logged(), "mordane: connect to: h ... SOCKS4 negotiation read failed...\x04\x01OK\n");
  // Without a held line, completing only logs the text; a second hold writes
  // the first line before it starts.
  log_complete("plain\n");
  log_hold("first ");
  log_hold("second ");
  log_complete("end\n");
  EXPECT_EQ(logged(), "mordane: connect to: h ... SOCKS4 negotiation read failed...\x04\x01OK\n"
                      "plain\nfirst second end\n");
}

using support::starts_with_stamp;

// text with every time stamp in it replaced by "<T>".
std::string without_stamps(std::string_view text) {
  std::string plain;
  // The index moves in the body: past a whole stamp, or by one byte. Stamps are thus found
  // anywhere, not only at line starts.
  for (std::size_t i = 0; i < text.size();) {
    if (starts_with_stamp(text.substr(i))) {
      plain += "<T>";
      // The length of the form in starts_with_stamp; the two must change together.
      i += 24;
    } else {
      plain += text[i++];
    }
  }
  return plain;
}

TEST_F(LogText, LogTimeStampsEveryLineButRawCopiesOnce) {
  settings.log_time = 1;
  log_text("one\ntwo\n");
  log_raw("GET / HTTP/1.0\r\nHost: h\r\n\r\n");
  errno = ECONNREFUSED;
  log_errno(log_stream, "three");
  // TearDown restores the stream and the debug flags but not log_time, so it is reset here. A
  // fatal assertion placed above this line would skip the reset and leave stamps on for later
  // tests.
  settings.log_time = 0;
  EXPECT_EQ(without_stamps(logged()), "<T>one\n<T>two\n<T>GET / HTTP/1.0\r\nHost: h\r\n\r\n<T>three: " +
                                          std::string(std::strerror(ECONNREFUSED)) + "\n");
  const std::string text = log_time_text();
  EXPECT_EQ(text.size(), 24u);
  EXPECT_TRUE(starts_with_stamp(text)) << text;
}

TEST_F(LogText, ErrorTextCompletesTheMessage) {
  log_error_text("mordane: read from client failed: ", ECONNRESET);
  EXPECT_EQ(logged(), "mordane: read from client failed: " + std::string(std::strerror(ECONNRESET)) + "\n");
}

TEST(UniqueFd, ClosesOnLeavingScopeAndKeepsErrno) {
  socket_pair pair;
  ASSERT_GE(pair.near, 0);
  const int fd = pair.near;
  // Ownership passes to the unique_fd below.
  pair.near = -1;
  {
    unique_fd owner(fd);
    // Set after construction, so the destructor's close is what the value has to survive.
    errno = ECONNREFUSED;
  }
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_FALSE(fd_is_open(fd));
}

TEST(UniqueFd, ReleaseAndMoveHandTheDescriptorOn) {
  socket_pair pair;
  ASSERT_GE(pair.near, 0);
  const int fd = pair.near;
  {
    unique_fd first(fd);
    unique_fd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), fd);
    unique_fd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), fd);
    // After this all three owners are empty, so leaving the scope closes nothing.
    EXPECT_EQ(third.release(), fd);
    EXPECT_EQ(third.get(), -1);
  }
  EXPECT_TRUE(fd_is_open(fd));  // released, so pair still owns it
}

TEST(UniqueFd, ResetClosesTheOldDescriptor) {
  socket_pair pair;
  ASSERT_GE(pair.near, 0);
  const int old_fd = pair.near;
  const int new_fd = pair.far;
  // owner takes both ends in turn, so the pair must give up both.
  pair.near = pair.far = -1;
  unique_fd owner(old_fd);
  owner.reset(new_fd);
  EXPECT_FALSE(fd_is_open(old_fd));
  EXPECT_TRUE(fd_is_open(new_fd));
  owner.reset();
  EXPECT_FALSE(fd_is_open(new_fd));
  EXPECT_EQ(owner.get(), -1);
}

TEST(GatewayTable, DefaultGatewayIsTheDirectRow) {
  // Comparing addresses shows that default_gateway refers to the table's row and is not an equal
  // copy.
  EXPECT_EQ(&default_gateway, &gateway_table[0]);
  EXPECT_STREQ(default_gateway.proto_name, "direct");
  EXPECT_EQ(default_gateway.connect_op, connect_kind::direct);
  EXPECT_FALSE(default_gateway.parent_host.has_value());
  EXPECT_FALSE(default_gateway.socks_host.has_value());
}

TEST(ConnState, NewRecordHasNoServerSocketAndNoCookiePermission) {
  conn_state conn;
  // -1 rather than 0, since 0 is a valid descriptor number.
  EXPECT_EQ(conn.server_fd, -1);
  EXPECT_EQ(conn.cookie_send_ok, 0);
  EXPECT_EQ(conn.cookie_accept_ok, 0);
  EXPECT_EQ(conn.block_rules, nullptr);
  EXPECT_EQ(conn.acl_rules, nullptr);
}


// ---- files the configuration names ------------------------------------------------

// A name of each kind in dir, and what open_regular_file says of it.
struct named_kind {
  const char* what;
  std::string path;
  int error;  // 0: a regular file, opened
};

std::vector<named_kind> names_of_every_kind(const support::temp_dir& dir) {
  const std::string fifo = dir.file("fifo");
  const std::string socket_path = dir.file("socket");
  const std::string folder = dir.file("folder");
  const std::string regular = dir.file("regular");
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_TRUE(support::write_file(regular, "a line\n"));
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  return {{"a FIFO", fifo, error_is_fifo},
          {"a device", "/dev/zero", error_is_device},
          {"a socket", socket_path, error_is_socket},
          {"a directory", folder, EISDIR},
          {"a regular file", regular, 0},
          {"nothing", dir.file("missing"), ENOENT}};
}

TEST(OpenRegularFile, OpensOnlyARegularFileAndNamesWhatElseItFound) {
  support::temp_dir dir;
  for (const named_kind& name : names_of_every_kind(dir)) {
    SCOPED_TRACE(name.what);
    for (const int flags : {O_RDONLY, O_WRONLY | O_APPEND}) {
      struct stat status;
      errno = 0;
      const int fd = open_regular_file(name.path.c_str(), flags, &status);
      if (name.error == 0) {
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
      } else {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, name.error);
      }
    }
  }
  EXPECT_EQ(errno_text(error_is_fifo), "is a FIFO, not a regular file");
  EXPECT_EQ(errno_text(error_is_device), "is a device, not a regular file");
  EXPECT_EQ(errno_text(error_is_socket), "is a socket, not a regular file");
}

TEST(OpenOutputFile, FifoWithoutAReaderOpensAndNeverBlocks) {
  support::temp_dir dir;
  const std::string fifo = dir.file("log.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int fd = open_output_file(fifo.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  // What is written waits in the FIFO for a reader that comes later.
  ASSERT_EQ(write(fd, "early\n", 6), 6);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  char got[16] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 6);
  EXPECT_STREQ(got, "early\n");
  close(reader);
  close(fd);
  // A regular file is created, and appended to.
  const std::string plain = dir.file("log");
  ASSERT_TRUE(support::write_file(plain, "old\n"));
  const int appending = open_output_file(plain.c_str());
  ASSERT_GE(appending, 0);
  ASSERT_EQ(write(appending, "new\n", 4), 4);
  close(appending);
  EXPECT_EQ(support::read_file(plain), "old\nnew\n");
}

// A pipe whose reader has stopped: full, its write end an unbuffered stream.
class stalled_pipe {
 public:
  stalled_pipe() {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK) != 0) return;
    read_end_ = ends[0];
    stream_ = fdopen(ends[1], "a");
    setvbuf(stream_, nullptr, _IONBF, 0);
    const std::string block(4096, 'r');
    while (write(ends[1], block.data(), block.size()) > 0) {
    }
  }
  ~stalled_pipe() {
    if (stream_ != nullptr) fclose(stream_);
    if (read_end_ >= 0) close(read_end_);
  }
  stalled_pipe(const stalled_pipe&) = delete;
  stalled_pipe& operator=(const stalled_pipe&) = delete;
  FILE* stream() const { return stream_; }
  // The reader reads again: everything the pipe held.
  void drain() {
    char buffer[65536];
    while (read(read_end_, buffer, sizeof buffer) > 0) {
    }
  }
  // What came after a drain, in one read.
  std::string taken() {
    char buffer[65536];
    const ssize_t n = read(read_end_, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  int read_end_ = -1;
  FILE* stream_ = nullptr;
};

TEST(WriteRecordTo, FullPipeDropsAndCountsThenTakesRecordsAgain) {
  stalled_pipe pipe;
  ASSERT_NE(pipe.stream(), nullptr);
  FILE* stream = pipe.stream();
  std::uint64_t dropped = 0;
  const std::string record(4096, 'r');
  EXPECT_FALSE(write_record_to(stream, record, &dropped));
  EXPECT_EQ(dropped, 1u);
  EXPECT_FALSE(write_record_to(stream, record, &dropped));
  EXPECT_EQ(dropped, 2u);
  // The reader reads again: the next record goes through whole.
  pipe.drain();
  EXPECT_TRUE(write_record_to(stream, "taken\n", &dropped));
  EXPECT_EQ(pipe.taken(), "taken\n");
  EXPECT_EQ(dropped, 2u);  // the caller reports and clears the count
}

TEST_F(LogText, LogThatTakesRecordsAgainHearsHowManyWereDropped) {
  stalled_pipe pipe;
  ASSERT_NE(pipe.stream(), nullptr);
  FILE* const captured = log_stream;
  log_stream = pipe.stream();
  log_text("lost one\n");
  log_text("lost two\n");
  pipe.drain();
  log_text("kept\n");
  log_stream = captured;
  EXPECT_EQ(pipe.taken(),
            "kept\n" + program_label + ": 2 log records dropped: the log did not take them\n");
}

}  // namespace
}  // namespace mordane
