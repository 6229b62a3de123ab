// Test doubles at the Bluetooth links' ports: a COM device fed from a script, a WIDCOMM-kind
// stack whose notifications come on a thread of its own as a real stack's do, and a
// socket-kind stack with scripted lookups and sockets fed from a script.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth/serial_port.h"
#include "bluetooth/socket_link.h"
#include "bluetooth/widcomm_link.h"

namespace kavlen::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes Packet(std::size_t size, std::uint8_t seed);
Bytes Frame(const Bytes& packet);
Bytes Count(std::uint32_t count);
Bytes Join(std::initializer_list<Bytes> parts);

// What the phone sends, read by read: each entry is what one read returns; an entry of
// nullopt is a failed read (-1). Once the script is used up, `at_end` runs once (the phone
// goes away) and reads return 0 (nothing within the time-out).
struct ByteScript {
  std::mutex lock;
  std::deque<std::optional<Bytes>> reads;
  std::function<void()> at_end;
  std::function<void(int read_number)> on_read;  // before each read, numbered from 1
  std::vector<Bytes> writes;
  std::atomic<int> reads_made{0};
  bool ended = false;

  void Add(Bytes bytes) { reads.push_back(std::move(bytes)); }
  void AddFailure() { reads.push_back(std::nullopt); }
  std::vector<Bytes> Writes();
};

class FakeComDevice final : public ComDevice {
 public:
  explicit FakeComDevice(std::shared_ptr<ByteScript> script) : script_(std::move(script)) {}
  std::int32_t Read(std::uint8_t* buffer, std::uint32_t max) override;
  bool Write(const std::uint8_t* data, std::uint32_t length) override;
  void Cancel() override;
  // Writes wait until Cancel or StopEvent while this is set.
  static std::atomic<bool> hold_writes;

 private:
  std::shared_ptr<ByteScript> script_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool cancelled_ = false;
};

// The WIDCOMM-kind stack's world: the adapter, the devices in range, their services, and how
// an SPP connection goes.
struct WidcommWorld {
  struct Device {
    BdAddress address;
    std::string name;
    std::vector<std::string> services;
  };
  bool present = true;
  bool inquiry_starts = true;
  bool discovery_starts = true;
  std::vector<Device> devices;            // answers of each inquiry, in order
  std::optional<std::uint16_t> reported;  // a record count other than the services'
  // How long an inquiry or a discovery takes before its notifications come.
  int delay_ms = 0;
  // An inquiry that goes on until the stack ends it (EndInquiry, or the stack's end).
  bool inquiry_hangs = false;
  int spp_open_result = 0;
  std::int32_t spp_state = kSppStateConnected;  // the first state reported
  std::int16_t com_port = 7;
  int close_result = 0;
  std::function<bool()> server_running = [] { return true; };
  std::function<bool()> adapter_ready = [] { return true; };
  // What the phone sends on each connection's COM port; when a script is used up the stack
  // reports the connection's end, unless the phone stays (then the port stays open and idle).
  // The last one serves every later connection.
  std::vector<std::shared_ptr<ByteScript>> connections;
  bool phone_stays = false;

  // Record.
  std::mutex lock;
  std::vector<std::string> calls;  // "inquiry", "discovery", "open <port name>", "close", ...
  std::vector<std::string> opened_ports;
  void Call(const std::string& call);
  std::vector<std::string> Calls();
  int Count(const std::string& call);
};

WidcommStackFactory FakeWidcommStackFactory(std::shared_ptr<WidcommWorld> world);
ComDeviceOpener FakeComOpener(std::shared_ptr<WidcommWorld> world);

// The socket-kind stack's world.
struct SocketWorld {
  struct Device {
    std::string name;
    std::string address;  // the address bytes are this text's
    std::vector<std::string> services;
  };
  bool starts = true;
  bool device_lookup_begins = true;
  int device_lookup_error = 10050;
  std::string advice;  // what the stack says the user can do about device_lookup_error
  bool address_converts = true;
  std::vector<Device> devices;
  bool connects = true;
  // A connect that waits until the socket is shut down, as one to a phone out of range does.
  bool connect_blocks = false;
  // What the phone sends on each connection; used up, the receive gives 0 (the phone closed).
  // Connections past the scripts get a phone that closes at once, or, when the phone is
  // silent, one that sends nothing and stays: its receive waits until the socket is shut down,
  // as a real socket's does.
  std::vector<std::shared_ptr<ByteScript>> connections;
  bool silent_phone = false;
  // Run inside the lookups before they answer (a test blocks them there until it is ready).
  std::function<void()> device_lookup_hook;
  std::function<void()> service_lookup_hook;

  std::mutex lock;
  std::vector<std::string> calls;  // "services <address>", "connect <address>/<service>", ...
  int sockets_open = 0;
  void Call(const std::string& call);
  std::vector<std::string> Calls();
  int Count(const std::string& prefix);
};

std::unique_ptr<SocketStack> FakeSocketStack(std::shared_ptr<SocketWorld> world);

// Threads of the stack doubles (notifications, SPP connections) still running.
extern std::atomic<int> live_fake_threads;

}  // namespace kavlen::testing
