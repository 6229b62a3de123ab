// A listening TCP socket on the loopback address at a port the system picks, for the tests of
// the Windows socket layers. Winsock must be started first.
#pragma once

#include <winsock2.h>

namespace kavlen::testing {

// The listener, or INVALID_SOCKET; `address` gets where it listens.
inline SOCKET ListenOnLoopback(sockaddr_in* address) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return listener;
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof *address;
  if (bind(listener, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(address), &size) != 0) {
    closesocket(listener);
    return INVALID_SOCKET;
  }
  return listener;
}

}  // namespace kavlen::testing
