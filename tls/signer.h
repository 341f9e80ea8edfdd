// tls/signer.h: the certificate process, the one process that holds the
// authority's key. It reads small signing requests from the processes of
// the proxy, never the network, and answers each with a leaf or a refusal.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "tls/authority.h"

namespace mordane {

// Whether a leaf for host (a certificate_host form) may be signed for a
// tunnel to port; asked in the certificate process for every request, after
// the authority's name constraints.
using signing_policy = bool (*)(std::string_view host, int port);

struct signer_process {
  pid_t pid = -1;
  // Where leaves are asked for (request_leaf, tls/leaves.h): one end of a
  // socket pair that every process forked later inherits.
  int door = -1;
  // The certificate process's end of that pair, kept by the caller (and
  // closed in every other process it forks) so that requests sent while the
  // process is gone wait for the next one (restart_signer).
  int serving = -1;
};
// Forks the certificate process, which alone reads ca's key
// (load_authority_key): the caller, and every process it forks later, never
// hold it. In the new process in_child runs first (closing what it must not
// hold; may be nullptr), then the key is read, then the process serves
// until its door closes or the caller ends. Returns once the process has
// its key; nullopt with *problem set when the key is refused (the process
// has ended then) or the process cannot be started.
std::optional<signer_process> start_signer(authority& ca, signing_policy policy,
                                           void (*in_child)(), std::string* problem);

// Starts the certificate process of running again on the same door, after
// the earlier one ended; requests sent meanwhile are served by the new one.
// Returns at once, without waiting for the new process to read the key: a
// process that cannot read it reports why on the door and ends (its end is
// the caller's to reap; take_signer_report reads the reason). false with
// *problem set when no process could be forked (running.pid is -1 then).
bool restart_signer(signer_process& running, authority& ca, signing_policy policy,
                    void (*in_child)(), std::string* problem);

// Why the latest process restart_signer started could not read the key, when
// it said so; reads without waiting what the processes reported on the door.
std::optional<std::string> take_signer_report(const signer_process& running);

// While no certificate process runs: answers every request waiting at the
// door with answer_unavailable and reason, at once, reading nothing of it but
// its reply channel; never waits.
void refuse_waiting_requests(const signer_process& running, std::string_view reason);

// The certificate process's loop: one request at a time on door, until no
// other process holds the door's other end. Each request carries its own
// reply channel, so processes asking at once never get each other's leaves;
// a request that is malformed, names a host the constraints or the policy
// refuse, or whose reply cannot be sent at once, gets a refusal or nothing.
void serve_signing_requests(int door, const authority& ca, signing_policy policy);

// What a request and its answer look like on the wire.
inline constexpr std::size_t signing_request_limit = 1024;
inline constexpr std::size_t signing_answer_limit = 8192;
// answer_unavailable: no certificate process runs now (refuse_waiting_requests).
enum signing_answer : unsigned char { answer_leaf = 1, answer_refused = 2, answer_unavailable = 3 };

}  // namespace mordane
