// The Bluetooth host that both Linux stack layers stand on: what the radio can be asked, in
// blocking calls. BlueZ is the real one; the phone lab's simulator stands in for it in tests
// and the demo. The stack layers turn these calls into the links' ports (their lookups,
// notifications on threads of their own, and sockets); this interface decides nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bluetooth/socket_link.h"
#include "bluetooth/widcomm_link.h"

namespace kavlen {

struct HostDevice {
  std::array<std::uint8_t, 6> address{};
  std::string name;
};

struct HostService {
  std::string name;
  std::uint8_t channel = 0;  // RFCOMM channel, 1 to 30
};

// A serial connection presented as a tty: the port number "COMn" names, until it ends.
class HostSerial {
 public:
  virtual ~HostSerial() = default;  // releases the tty and the connection
  virtual std::int16_t port() const = 0;
  // Blocks until the connection has ended (true) or `cancel_fd` became readable (false).
  virtual bool WaitForEnd(int cancel_fd) = 0;
};

class BluetoothHost {
 public:
  virtual ~BluetoothHost() = default;
  virtual bool AdapterPresent() = 0;  // a local adapter whose address and name can be read
  // Whether OpenSerial can work at all for this process (BlueZ makes RFCOMM TTYs only for a
  // process with CAP_NET_ADMIN): the WIDCOMM kind of stack answers only then, and the socket
  // kind takes the link otherwise.
  virtual bool SerialAllowed() { return true; }
  virtual bool AdapterReady() = 0;   // it is up
  virtual bool ServerRunning() = 0;  // the stack's service is there
  // An inquiry with the names of the devices that answered, in answer order. `error` is an
  // errno-style code on failure.
  virtual bool Inquire(std::vector<HostDevice>* devices, int* error) = 0;
  // The RFCOMM services the device offers, by service discovery.
  virtual bool Services(const std::array<std::uint8_t, 6>& address,
                        std::vector<HostService>* services, int* error) = 0;
  // A connected RFCOMM stream socket, or -1.
  virtual int ConnectStream(const std::array<std::uint8_t, 6>& address, std::uint8_t channel,
                            int* error) = 0;
  // An RFCOMM TTY bound to the device's channel and connected, or null.
  virtual std::unique_ptr<HostSerial> OpenSerial(const std::array<std::uint8_t, 6>& address,
                                                 std::uint8_t channel, int* error) = 0;
};

// The system's BlueZ stack.
std::unique_ptr<BluetoothHost> CreateBluezHost();
// The phone lab's simulator listening on the Unix-domain socket `path`.
std::unique_ptr<BluetoothHost> CreateLabHost(const std::string& path);

}  // namespace kavlen

namespace kavlen {

// The stack layers over a host, for the links' entry points.
// Which host: the lab's simulator at `lab_socket`, or BlueZ when it is empty.
std::shared_ptr<BluetoothHost> OpenBluetoothHost(const std::string& lab_socket);
WidcommStackFactory HostWidcommStack(std::shared_ptr<BluetoothHost> host);
std::unique_ptr<SocketStack> HostSocketStack(std::shared_ptr<BluetoothHost> host);

}  // namespace kavlen
