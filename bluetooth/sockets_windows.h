// The Windows socket stack's pieces below the link's port, for its tests.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bluetooth/socket_link.h"

namespace kavlen {

// A stream socket of the link's kind over `socket`, which it takes over: overlapped transfers
// that Shutdown ends from any thread. Null when its events cannot be made (the socket is
// closed then).
std::unique_ptr<StreamSocket> WrapStreamSocket(SOCKET socket);

// The parts of a lookup's query-set record that the link uses: the service instance name
// (empty when there is none) and the bytes of the first remote address (empty when none).
LookupRecord LookupRecordOf(const WSAQUERYSETA& record);

// A record's address as connect and WSAAddressToStringA take it. False when it is empty or
// longer than any socket address.
bool SocketAddressOf(const std::vector<std::uint8_t>& address, sockaddr_storage* storage,
                     int* length);

}  // namespace kavlen
