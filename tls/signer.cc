// tls/signer.cc: the certificate process. A request is one packet: the port
// (two bytes, network order), the host's length (one byte), the host, and
// the public key (DER SubjectPublicKeyInfo), with the descriptor of the reply
// channel attached. The answer is one packet on that channel: answer_leaf and
// the leaf's DER, or answer_refused and the reason (answer_unavailable and
// the reason when the listener answers for a process that is not running).
#include "tls/signer.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace mordane {

namespace {

// How long start_signer waits for the new process to read its key.
constexpr int start_wait_ms = 10000;

// The descriptor that came with a packet, or -1; every other one is closed.
int attached_descriptor(msghdr& message) {
  int taken = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (taken < 0)
        taken = fd;
      else
        close(fd);
    }
  }
  return taken;
}

// Receives one packet from door into buffer (flags as recvmsg's); *channel
// is the descriptor attached to it, or -1. recvmsg's result; *truncated
// when the packet was longer than size.
ssize_t receive_request(int door, void* buffer, std::size_t size, int flags, int* channel,
                        bool* truncated) {
  iovec data = {.iov_base = buffer, .iov_len = size};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(door, &message, flags | MSG_CMSG_CLOEXEC);
  *channel = n >= 0 ? attached_descriptor(message) : -1;
  *truncated = n >= 0 && (message.msg_flags & MSG_TRUNC) != 0;
  return n;
}

void answer(int channel, signing_answer kind, const unsigned char* bytes, std::size_t size) {
  std::string packet(1, static_cast<char>(kind));
  packet.append(reinterpret_cast<const char*>(bytes), size);
  // The asking process waits for this one packet; a channel that cannot take
  // it at once is the asker's loss, never a wait of the certificate process.
  (void)!send(channel, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void refuse(int channel, std::string_view reason) {
  answer(channel, answer_refused, reinterpret_cast<const unsigned char*>(reason.data()),
         reason.size());
}

// Reads one request and answers it on its channel.
void sign_one(const unsigned char* request, std::size_t size, int channel, const authority& ca,
              signing_policy policy) {
  if (size < 3 || size < 3u + request[2]) return refuse(channel, "malformed request");
  const int port = (request[0] << 8) | request[1];
  const std::string_view asked(reinterpret_cast<const char*>(request + 3), request[2]);
  const std::optional<std::string> host = certificate_host(asked);
  if (!host || port == 0) return refuse(channel, "not a host a certificate can name");
  if (!authority_permits_host(ca, *host))
    return refuse(channel, "outside the names the authority may vouch for");
  if (policy != nullptr && !policy(*host, port)) return refuse(channel, "not inspected");
  const unsigned char* key_bytes = request + 3 + request[2];
  pkey_ptr key(d2i_PUBKEY(nullptr, &key_bytes, static_cast<long>(size - 3 - request[2])));
  if (!key) {
    ERR_clear_error();
    return refuse(channel, "no public key");
  }
  const x509_ptr leaf = mint_leaf(ca, *host, key.get());
  unsigned char* der = nullptr;
  const int length = leaf ? i2d_X509(leaf.get(), &der) : -1;
  if (length <= 0) {
    ERR_clear_error();
    return refuse(channel, "signing failed");
  }
  answer(channel, answer_leaf, der, static_cast<std::size_t>(length));
  OPENSSL_free(der);
}

}  // namespace

void serve_signing_requests(int door, const authority& ca, signing_policy policy) {
  for (;;) {
    unsigned char request[signing_request_limit];
    int channel;
    bool truncated;
    const ssize_t n = receive_request(door, request, sizeof request, 0, &channel, &truncated);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 && channel < 0) return;  // every asker has gone
    if (channel < 0) continue;  // nowhere to answer
    if (truncated)
      refuse(channel, "request too long");
    else
      sign_one(request, static_cast<std::size_t>(n), channel, ca, policy);
    close(channel);
  }
}

namespace {

// Forks a certificate process serving on the pair (serving, door): it reads
// the key, reports on serving whether it has it (answer_leaf alone, or
// answer_refused and the reason) and serves. Its pid, or -1 with *problem set.
pid_t fork_signer(int serving, int door, authority& ca, signing_policy policy,
                  void (*in_child)(), std::string* problem) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(door);
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);  // a Ctrl-C reaches it through the listener's end
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGUSR1, SIG_DFL);
    signal(SIGUSR2, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) std::_Exit(0);
    prctl(PR_SET_DUMPABLE, 0);  // no core file, no ptrace by the user's other processes
    prctl(PR_SET_NAME, "mordane-ca");
    if (in_child != nullptr) in_child();
    std::string refused;
    if (!load_authority_key(ca, &refused)) {
      const std::string report = std::string(1, static_cast<char>(answer_refused)) + refused;
      (void)!send(serving, report.data(), report.size(), MSG_NOSIGNAL);
      std::_Exit(1);
    }
    const char ready = static_cast<char>(answer_leaf);
    (void)!send(serving, &ready, 1, MSG_NOSIGNAL);
    serve_signing_requests(serving, ca, policy);
    std::_Exit(0);
  }
  if (pid < 0)
    *problem = std::string("can't start the certificate process: ") + std::strerror(errno);
  return pid;
}

// Waits until the process pid reports on door that it has its key; false
// with *problem set, the process ended and reaped, when it does not.
bool has_its_key(pid_t pid, int door, std::string* problem) {
  char report[1024];
  pollfd ready = {.fd = door, .events = POLLIN, .revents = 0};
  int polled;
  do {
    polled = poll(&ready, 1, start_wait_ms);
  } while (polled < 0 && errno == EINTR);
  const ssize_t n = polled > 0 ? recv(door, report, sizeof report, MSG_DONTWAIT) : -1;
  if (n == 1 && report[0] == static_cast<char>(answer_leaf)) return true;
  if (n > 1 && report[0] == static_cast<char>(answer_refused))
    *problem = std::string(report + 1, static_cast<std::size_t>(n - 1));
  else
    *problem = "the certificate process did not start";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

}  // namespace

std::optional<signer_process> start_signer(authority& ca, signing_policy policy,
                                           void (*in_child)(), std::string* problem) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    *problem = std::string("can't start the certificate process: ") + std::strerror(errno);
    return std::nullopt;
  }
  const pid_t pid = fork_signer(ends[0], ends[1], ca, policy, in_child, problem);
  if (pid < 0 || !has_its_key(pid, ends[1], problem)) {
    close(ends[0]);
    close(ends[1]);
    return std::nullopt;
  }
  return signer_process{.pid = pid, .door = ends[1], .serving = ends[0]};
}

bool restart_signer(signer_process& running, authority& ca, signing_policy policy,
                    void (*in_child)(), std::string* problem) {
  running.pid = fork_signer(running.serving, running.door, ca, policy, in_child, problem);
  return running.pid > 0;
}

std::optional<std::string> take_signer_report(const signer_process& running) {
  std::optional<std::string> refused;
  char report[1024];
  ssize_t n;
  while ((n = recv(running.door, report, sizeof report, MSG_DONTWAIT)) > 0) {
    if (report[0] == static_cast<char>(answer_refused))
      refused = std::string(report + 1, static_cast<std::size_t>(n - 1));
    else
      refused.reset();  // a later process had its key
  }
  return refused;
}

void refuse_waiting_requests(const signer_process& running, std::string_view reason) {
  for (;;) {
    // Only the reply channel is taken; the request itself is dropped unread.
    char request[1];
    int channel;
    bool truncated;
    const ssize_t n =
        receive_request(running.serving, request, sizeof request, MSG_DONTWAIT, &channel, &truncated);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 && channel < 0) return;  // nothing waits, or the door's other end is closed
    if (channel < 0) continue;
    answer(channel, answer_unavailable, reinterpret_cast<const unsigned char*>(reason.data()),
           reason.size());
    close(channel);
  }
}

}  // namespace mordane
