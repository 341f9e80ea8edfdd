/* bench/minimal_relay.c: the least a forking HTTP proxy can do, as a yardstick
 * for bench/run. One process per connection, or, with --workers, long-lived
 * workers that the listener hands each connection to. Each connection: read the request header, connect
 * to the host:port of the absolute URL (or of a CONNECT), send the request line
 * in origin form and the rest of the header as it came (or answer the CONNECT),
 * then relay both ways with select and 5120-byte reads until either side
 * closes. No filtering, no header rewriting, IPv4 addresses and loopback names.
 *
 * With --workers N the listener does what a listener of long-lived workers
 * must: accept, take the status of 5 files (a proxy's rule-file checks), and
 * hand the socket over a socket pair (SCM_RIGHTS) to an idle worker, of N
 * started ahead; a worker reports itself idle on one pipe after each
 * connection, and the listener waits for a report when none is idle.
 *
 * With --keep-alive, the least a proxy that sees every request of a kept
 * connection can do: each request header is read whole and its line sent in
 * origin form (the rest of the header as it came); the server's connection is
 * kept while the requests go to the same host:port; the response header is read
 * and its body followed to its Content-Length (none for HEAD, 1xx, 204, 304),
 * with blocking reads and writes, and then the next request is read. A response
 * without a length, a request with a body, a CONNECT, or HTTP/1.0 or
 * "Connection: close" on either side ends the keeping: the relay then goes on
 * as without the option, both ways until either side closes.
 *
 * Usage: minimal_relay [--workers N] [--keep-alive] PORT   (listens on 127.0.0.1 only)
 */
#define _GNU_SOURCE /* strcasestr */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { block_size = 5120, header_room = 65536 };

static int dial(const char* host, int port) {
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, host, &to.sin_addr) != 1) {
    struct hostent* found = gethostbyname(host);
    if (found == NULL || found->h_addrtype != AF_INET) return -1;
    memcpy(&to.sin_addr, found->h_addr_list[0], sizeof to.sin_addr);
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

static int write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n <= 0) return -1;
    bytes += n;
    length -= (size_t)n;
  }
  return 0;
}

static void relay(int client, int server) {
  char block[block_size];
  int top = (client > server ? client : server) + 1;
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(client, &readable);
    FD_SET(server, &readable);
    if (select(top, &readable, NULL, NULL, NULL) < 0) return;
    int from = FD_ISSET(client, &readable) ? client : server;
    int to = from == client ? server : client;
    ssize_t n = read(from, block, sizeof block);
    if (n <= 0 || write_all(to, block, (size_t)n) != 0) return;
  }
}

static int keep_alive = 0;

/* The end of a header in bytes[0, have), or NULL. */
static char* header_end(char* bytes, size_t have) {
  bytes[have] = '\0';
  char* end = strstr(bytes, "\r\n\r\n");
  return end == NULL ? NULL : end + 4;
}

/* Reads from fd behind the have bytes of buffer until a header ends; its end, or
 * NULL at end of stream, a failure or a header without room. */
static char* read_header(int fd, char* buffer, size_t* have) {
  char* end;
  while ((end = header_end(buffer, *have)) == NULL) {
    if (*have >= header_room) return NULL;
    ssize_t n = read(fd, buffer + *have, header_room - *have);
    if (n <= 0) return NULL;
    *have += (size_t)n;
  }
  return end;
}

/* Whether the header in [start, end) has a field (name with its colon) whose
 * value begins with value, letter case aside. */
static int has_field(const char* start, const char* end, const char* name, const char* value) {
  size_t name_length = strlen(name), value_length = strlen(value);
  for (const char* line = strstr(start, "\r\n"); line != NULL && line + 2 < end;
       line = strstr(line + 2, "\r\n")) {
    const char* field = line + 2;
    if (strncasecmp(field, name, name_length) != 0) continue;
    field += name_length;
    while (*field == ' ') ++field;
    if (value_length == 0 || strncasecmp(field, value, value_length) == 0) return 1;
  }
  return 0;
}

/* Keep-alive: one request after the other on both connections, each header
 * read whole; see the file comment. */
static void serve_kept(int client) {
  static char request[header_room + 1], response[header_room + 1];
  static char kept_authority[4096];
  size_t have = 0;
  int server = -1;
  kept_authority[0] = '\0';
  for (;;) {
    char* end = read_header(client, request, &have);
    if (end == NULL) break;
    char method[16], target[4096], version[16];
    if (sscanf(request, "%15s %4095s %15s", method, target, version) != 3 ||
        strncmp(target, "http://", 7) != 0)
      break;
    char* authority = target + 7;
    char* slash = strchr(authority, '/');
    char path[4096];
    snprintf(path, sizeof path, "%s", slash != NULL ? slash : "/");
    if (slash != NULL) *slash = '\0';
    if (server < 0 || strcmp(authority, kept_authority) != 0) {
      if (server >= 0) close(server);
      snprintf(kept_authority, sizeof kept_authority, "%s", authority);
      char host[4096];
      snprintf(host, sizeof host, "%s", authority);
      int port = 80;
      char* colon = strchr(host, ':');
      if (colon != NULL) {
        *colon = '\0';
        port = atoi(colon + 1);
      }
      server = dial(host, port);
      if (server < 0) {
        const char failed[] = "HTTP/1.0 503 Connect failed\r\n\r\n";
        write_all(client, failed, sizeof failed - 1);
        break;
      }
    }
    int keep = strcmp(version, "HTTP/1.1") == 0 && !has_field(request, end, "Connection:", "close") &&
               !has_field(request, end, "Content-Length:", "") &&
               !has_field(request, end, "Transfer-Encoding:", "");
    char line[4200];
    int length = snprintf(line, sizeof line, "%s %s %s\r\n", method, path, version);
    char* fields = strstr(request, "\r\n") + 2;
    /* Without keeping, the bytes behind the header go too, and the relay follows. */
    size_t send_length = keep ? (size_t)(end - fields) : have - (size_t)(fields - request);
    if (write_all(server, line, (size_t)length) != 0 || write_all(server, fields, send_length) != 0)
      break;
    if (!keep) {
      relay(client, server);
      break;
    }
    size_t rest = have - (size_t)(end - request);
    memmove(request, end, rest);
    have = rest;

    size_t got = 0;
    char* body = read_header(server, response, &got);
    if (body == NULL) break;
    int status = atoi(response + 9);
    int bodiless = strcmp(method, "HEAD") == 0 || (status >= 100 && status < 200) ||
                   status == 204 || status == 304;
    long long left = 0;
    const char* declared = strcasestr(response, "\r\nContent-Length:");
    if (!bodiless && (declared == NULL || declared > body ||
                      has_field(response, body, "Transfer-Encoding:", "") ||
                      has_field(response, body, "Connection:", "close") ||
                      strncmp(response, "HTTP/1.1", 8) != 0)) {
      /* The end is not known, or the server closes: relayed until a side closes. */
      if (write_all(client, response, got) == 0) relay(client, server);
      break;
    }
    if (!bodiless) left = atoll(declared + 17) - (long long)(got - (size_t)(body - response));
    if (left < 0 || write_all(client, response, got) != 0) break;
    while (left > 0) {
      size_t want = left < (long long)header_room ? (size_t)left : header_room;
      ssize_t n = read(server, response, want);
      if (n <= 0 || write_all(client, response, (size_t)n) != 0) goto done;
      left -= n;
    }
  }
done:
  if (server >= 0) close(server);
}

/* Parses "METHOD http://host[:port]/path VERSION" or "CONNECT host:port VERSION". */
static void serve(int client) {
  if (keep_alive) {
    serve_kept(client);
    return;
  }
  static char header[header_room + 1];
  size_t have = 0;
  char* end = NULL;
  while (end == NULL) {
    if (have >= header_room) return;
    ssize_t n = read(client, header + have, header_room - have);
    if (n <= 0) return;
    have += (size_t)n;
    header[have] = '\0';
    end = strstr(header, "\r\n\r\n");
  }
  char* line_end = strstr(header, "\r\n");
  char method[16], target[4096], version[16];
  *line_end = '\0';
  if (sscanf(header, "%15s %4095s %15s", method, target, version) != 3) return;
  int tunnel = strcmp(method, "CONNECT") == 0;
  char* authority = target;
  const char* path = "/";
  if (!tunnel) {
    if (strncmp(target, "http://", 7) != 0) return;
    authority = target + 7;
    char* slash = strchr(authority, '/');
    if (slash != NULL) {
      static char path_copy[4096];
      snprintf(path_copy, sizeof path_copy, "%s", slash);
      path = path_copy;
      *slash = '\0';
    }
  }
  int port = tunnel ? 443 : 80;
  char* colon = strchr(authority, ':');
  if (colon != NULL) {
    *colon = '\0';
    port = atoi(colon + 1);
  }
  int server = dial(authority, port);
  if (server < 0) {
    const char failed[] = "HTTP/1.0 503 Connect failed\r\n\r\n";
    write_all(client, failed, sizeof failed - 1);
    return;
  }
  char* rest = line_end + 2;
  size_t rest_length = have - (size_t)(rest - header);
  if (tunnel) {
    const char established[] = "HTTP/1.0 200 Connection established\r\n\r\n";
    if (write_all(client, established, sizeof established - 1) != 0) return;
    char* after = end + 4;
    if (write_all(server, after, have - (size_t)(after - header)) != 0) return;
  } else {
    char request_line[4200];
    int length = snprintf(request_line, sizeof request_line, "%s %s %s\r\n", method, path, version);
    if (write_all(server, request_line, (size_t)length) != 0) return;
    if (write_all(server, rest, rest_length) != 0) return;
  }
  relay(client, server);
  close(server);
}

enum { most_workers = 1024 };

/* A worker: takes a connection from its channel, serves it, reports itself idle. */
static void worker(int channel, int report, int self) {
  for (;;) {
    if (write(report, &self, sizeof self) != sizeof self) _exit(0);
    char byte;
    struct iovec data = {.iov_base = &byte, .iov_len = 1};
    union {
      struct cmsghdr align;
      char room[CMSG_SPACE(sizeof(int))];
    } control;
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.room;
    message.msg_controllen = sizeof control.room;
    if (recvmsg(channel, &message, 0) <= 0) _exit(0);
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == NULL || header->cmsg_type != SCM_RIGHTS) continue;
    int client;
    memcpy(&client, CMSG_DATA(header), sizeof client);
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve(client);
    close(client);
  }
}

static int hand_over(int channel, int client) {
  char byte = 0;
  struct iovec data = {.iov_base = &byte, .iov_len = 1};
  union {
    struct cmsghdr align;
    char room[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.room;
  message.msg_controllen = sizeof control.room;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &client, sizeof client);
  return sendmsg(channel, &message, MSG_NOSIGNAL) == 1 ? 0 : -1;
}

static void serve_with_workers(int listener, int count, const char* checked) {
  int channels[most_workers];
  int reports[2];
  if (pipe(reports) != 0) return;
  for (int i = 0; i < count; ++i) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      close(listener);
      close(reports[0]);
      close(pair[0]);
      for (int j = 0; j < i; ++j) close(channels[j]);
      worker(pair[1], reports[1], i);
    }
    close(pair[1]);
    channels[i] = pair[0];
  }
  int idle[most_workers];
  int idle_count = 0;
  for (;;) {
    int client = accept(listener, NULL, NULL);
    if (client < 0) continue;
    struct stat status;
    for (int i = 0; i < 5; ++i) stat(checked, &status);
    while (idle_count == 0) {
      int got[most_workers];
      ssize_t n = read(reports[0], got, sizeof got);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n / (ssize_t)sizeof(int); ++i) idle[idle_count++] = got[i];
    }
    hand_over(channels[idle[--idle_count]], client);
    close(client);
  }
}

int main(int argc, char** argv) {
  int workers = 0;
  const char* program = argv[0];
  if (argc >= 4 && strcmp(argv[1], "--workers") == 0) {
    workers = atoi(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc == 3 && strcmp(argv[1], "--keep-alive") == 0) {
    keep_alive = 1;
    argv += 1;
    argc -= 1;
  }
  if (argc != 2 || workers < 0 || workers > most_workers) {
    fprintf(stderr, "usage: %s [--workers N] [--keep-alive] PORT\n", program);
    return 2;
  }
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in at;
  memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_port = htons((unsigned short)atoi(argv[1]));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&at, sizeof at) != 0 || listen(listener, 128) != 0) {
    perror("minimal_relay: bind");
    return 1;
  }
  if (workers > 0) {
    serve_with_workers(listener, workers, program);
    return 1;
  }
  for (;;) {
    int client = accept(listener, NULL, NULL);
    if (client < 0) continue;
    pid_t pid = fork();
    if (pid == 0) {
      close(listener);
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve(client);
      _exit(0);
    }
    close(client);
  }
}
