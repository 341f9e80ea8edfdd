// core/request.h: serving one browser connection, from the request line to the
// end of the relay.
#pragma once
#include "core/records.h"

namespace mordane {

// relay_request, then closes client_fd (and server_fd when not negative) and
// clears busy.
void serve_one(conn_state& conn);
// The whole exchange: read and parse the request, filter, connect, relay.
void relay_request(conn_state& conn);

}  // namespace mordane
