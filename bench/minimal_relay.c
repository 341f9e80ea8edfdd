/* bench/minimal_relay.c: the least a forking HTTP proxy can do, as a yardstick
 * for bench/run. One process per connection: read the request header, connect
 * to the host:port of the absolute URL (or of a CONNECT), send the request line
 * in origin form and the rest of the header as it came (or answer the CONNECT),
 * then relay both ways with select and 5120-byte reads until either side
 * closes. No filtering, no header rewriting, IPv4 addresses and loopback names.
 *
 * Usage: minimal_relay PORT   (listens on 127.0.0.1 only)
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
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

/* Parses "METHOD http://host[:port]/path VERSION" or "CONNECT host:port VERSION". */
static void serve(int client) {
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

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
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
