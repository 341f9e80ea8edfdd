// core/replies.h: the replies the proxy composes itself (400, 503, 404, the
// CONNECT reply, the image), how they are sent to the browser, and the close
// that lets the browser read them. Shared by the request steps and the relay.
#pragma once
#include <string>
#include <string_view>

#include "core/records.h"

namespace mordane {

// Every socket read of a header goes through a buffer of this size.
inline constexpr int read_size = 5120;

// A header that has not ended within this many bytes is refused: nothing that
// a browser or a server sends in good faith comes near it, and the buffer
// would otherwise grow without bound.
inline constexpr std::size_t header_limit = 65536;

inline constexpr std::string_view invalid_request_reply =
    "HTTP/1.0 400 Invalid header received from browser\n\n";

// The 1x1 transparent GIF that replaces blocked images, with its header.
inline constexpr char image_reply_bytes[] =
    "HTTP/1.0 200 OK\r\nContent-type: image/gif\r\n\r\n"
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00\x21\xf9\x04\x01\x00\x00\x00"
    "\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b";
inline constexpr std::string_view image_reply(image_reply_bytes, sizeof image_reply_bytes - 1);
static_assert(image_reply.size() == 87);

// The 503 page for a connection that could not be opened (or failed); the
// authority as the browser wrote it, reason the error text.
std::string connect_failed_page(std::string_view authority, std::string_view reason);
// The 404 page for a host that does not resolve.
std::string no_such_domain_page(std::string_view host);
// The 502 page inside an inspected tunnel whose server's TLS failed: the
// host, the reason in OpenSSL's words, and the inspectfile line that leaves
// the site to the browser.
std::string origin_refused_page(std::string_view host, std::string_view reason);
// The 503 answer to the CONNECT of a tunnel to inspect when the certificate
// process gave no leaf for host (reason: its refusal, or that it did not
// answer).
std::string no_certificate_page(std::string_view host, std::string_view reason);
// The 421 page for a request inside an inspected tunnel to another host.
std::string misdirected_page(std::string_view host, std::string_view asked);
// "200 Connection established" with the build's version text.
std::string connect_reply();

// Waits until side can go on with a read (wanted POLLIN) or a write (POLLOUT),
// at most timeout_ms (-1: no limit). false when the time passed (errno
// ETIMEDOUT) or the wait failed.
bool stream_wait(const byte_stream& side, short wanted, int timeout_ms);
// Sends all of bytes to a side, waiting while a non-blocking side takes
// nothing, at most idle-timeout seconds each time. The count sent (short
// when the side failed part way, errno telling why), or -1.
int stream_send(const byte_stream& side, std::string_view bytes);
// Sends a reply of the proxy's own to the browser of conn (as a page with
// its copy in the log under bit 16 when page is set) and records it in
// conn.access for the access log: the answer, the status of the reply's
// first line and the bytes sent. The count sent, or -1.
int answer_browser(conn_state& conn, access_answer answer, std::string_view reply,
                   bool page = false);
// Ends the proxy's sending to the browser (shutdown of the write side) and
// reads and drops what the browser still sends, until it ends, up to
// max(1 MiB, declared) bytes or a few seconds, so that closing with unread
// bytes does not reset the connection before the browser has read its reply.
void linger_close(int fd, std::uint64_t declared);

}  // namespace mordane
