// The Windows COM port's pieces, for the Bluetooth layers and their tests.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "bluetooth/serial_port.h"

namespace kavlen {

// What CreateFileA opens for a port name: "COM5" -> "\\.\COM5". The device name space's form
// is the only one that reaches ports above COM9, which virtual Bluetooth ports often are.
std::string ComDevicePath(const std::string& name);

// The link's time-outs: a read gives what waits at once, else the first byte to arrive, else
// nothing after kComReadTimeoutMs; a write has no time-out.
COMMTIMEOUTS LinkComTimeouts();

// A ComDevice on `handle`, opened for overlapped I/O; it takes the handle over.
std::unique_ptr<ComDevice> WrapComHandle(HANDLE handle);

}  // namespace kavlen
