// The Bluetooth stacks on Windows, for the program's entry point: the Microsoft stack through
// Windows Sockets (the socket link's port), and the WIDCOMM attempt, which finds no stack.
#pragma once

#include <memory>

#include "bluetooth/socket_link.h"
#include "bluetooth/widcomm_link.h"

namespace kavlen {

// The socket link's stack: NS_BTH lookups for the devices in range and their RFCOMM services,
// and AF_BTH/BTHPROTO_RFCOMM stream sockets. Socket error codes are Winsock's own.
std::unique_ptr<SocketStack> CreateWinsockBluetoothStack();

// The WIDCOMM stack's class library is not part of this program: the factory makes no stack,
// so the WIDCOMM attempt finds none answering and the supervisor goes on to the socket link.
WidcommStackFactory WindowsWidcommStack();

}  // namespace kavlen
