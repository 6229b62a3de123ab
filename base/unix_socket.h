// A connection to a local service's Unix-domain stream socket (Linux platform files only).
#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace kavlen {

// Connects to the socket at `path`; the descriptor is not inherited by programs this one
// starts. With `timeout_ms`, sends and receives (and the connect) give up after that long. An
// invalid descriptor on failure, with the errno in `error` (ENAMETOOLONG for a path the socket
// address cannot hold, ETIMEDOUT when the connect ran out of time).
UniqueFd ConnectUnixSocket(const std::string& path, int* error, std::uint32_t timeout_ms = 0);

}  // namespace kavlen
