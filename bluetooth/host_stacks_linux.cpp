// Both stacks' ports over a Bluetooth host (bluetooth_host.h) on Linux.
//
// The WIDCOMM kind: the host's blocking calls run on a worker thread of the stack, which then
// gives the notifications (devices found, inquiry finished, discovery finished), so they never
// come on the link's own thread; an SPP client's connection runs on a thread of its own that
// reports the connected state with the tty's port number, then waits for the connection's end
// and reports that too. It answers (ReadLocalAdapter) only where the host can make serial
// connections for this process. The socket kind: lookups are the host's answers as records,
// the socket error code is the thread's last errno-style code, and a stream socket's transfers
// wait on StopEvent too, so that a stopping program is never held by a silent phone.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/event.h"
#include "bluetooth/bluetooth_host_linux.h"
#include "bluetooth/lab_wire.h"
#include "process/state.h"

namespace kavlen {

namespace {

constexpr int kAdapterWaitChecks = 20;

// ---- the WIDCOMM kind ----------------------------------------------------------------------

class HostSpp final : public SppConnection {
 public:
  HostSpp(std::shared_ptr<BluetoothHost> host, SppNotifications& sink)
      : host_(std::move(host)), sink_(sink), cancel_(Event::Mode::kManualReset) {}
  ~HostSpp() override { End(); }

  int OpenSppConnection(const BdAddress& address, const std::string& service_name) override {
    if (thread_.joinable()) return 1;  // one connection per client
    thread_ = std::thread([this, address, service_name] { Connect(address, service_name); });
    return 0;
  }

  int CloseSppConnection() override {
    bool was_connected = connected_.load();
    End();
    return was_connected ? 0 : kSppCloseNotConnected;
  }

 private:
  void Connect(const BdAddress& address, const std::string& service_name) {
    std::vector<HostService> services;
    int error = 0;
    std::uint8_t channel = 0;
    if (host_->Services(address, &services, &error)) {
      for (const HostService& service : services)
        if (service.name == service_name && !channel) channel = service.channel;
    }
    if (!channel) {
      sink_.SppStateChanged(0, kSppStateServiceNotFound);
      return;
    }
    std::unique_ptr<HostSerial> serial = host_->OpenSerial(address, channel, &error);
    if (!serial) {
      sink_.SppStateChanged(0, kSppStateConnectFailed);
      return;
    }
    std::int16_t port = serial->port();
    connected_ = true;
    sink_.SppStateChanged(port, kSppStateConnected);
    bool ended = serial->WaitForEnd(static_cast<int>(cancel_.waitable().handle));
    if (ended) sink_.SppStateChanged(port, kSppStateDisconnected);
    serial.reset();  // the tty goes with the connection
  }

  void End() {
    cancel_.Set();
    if (thread_.joinable()) thread_.join();
    connected_ = false;
  }

  std::shared_ptr<BluetoothHost> host_;
  SppNotifications& sink_;
  Event cancel_;
  std::atomic<bool> connected_{false};
  std::thread thread_;
};

class HostWidcomm final : public WidcommStack {
 public:
  HostWidcomm(std::shared_ptr<BluetoothHost> host, WidcommNotifications& sink)
      : host_(std::move(host)), sink_(sink) {}
  ~HostWidcomm() override { Join(); }

  bool ReadLocalAdapter() override { return host_->AdapterPresent() && host_->SerialAllowed(); }

  bool BeginInquiry() override {
    if (busy_) return false;
    // The adapter's readiness, tested once a second; a stopping program does not wait for it.
    bool ready = false;
    for (int i = 0; i < kAdapterWaitChecks && !(ready = host_->AdapterReady()); ++i) {
      if (StopEvent().Wait(1000)) return false;
    }
    if (!ready) return false;
    Join();
    busy_ = true;
    worker_ = std::thread([this] {
      std::vector<HostDevice> devices;
      int error = 0;
      bool ok = host_->Inquire(&devices, &error);
      for (const HostDevice& device : devices) {
        std::uint8_t name[kDeviceNameSize] = {};
        device.name.copy(reinterpret_cast<char*>(name), kDeviceNameSize - 1);
        sink_.DeviceFound(device.address, 0, name, false);
      }
      busy_ = false;
      sink_.InquiryFinished(ok, static_cast<std::uint16_t>(devices.size()));
    });
    return true;
  }

  void EndInquiry() override { Join(); }

  bool BeginServiceDiscovery(const BdAddress& address) override {
    if (busy_) return false;
    Join();
    busy_ = true;
    worker_ = std::thread([this, address] {
      std::vector<HostService> services;
      int error = 0;
      bool ok = host_->Services(address, &services, &error);
      std::uint16_t count;
      {
        std::lock_guard<std::mutex> hold(lock_);
        discovered_address_ = address;
        discovered_.clear();
        for (const HostService& service : services) discovered_.push_back(service.name);
        count = static_cast<std::uint16_t>(discovered_.size());
      }
      busy_ = false;
      sink_.DiscoveryFinished(count, ok ? 0 : 1);
    });
    return true;
  }

  std::uint32_t FetchServiceRecords(const BdAddress& address, std::uint32_t max,
                                    std::vector<std::string>* names) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (address != discovered_address_) return 0;
    std::uint32_t limit = std::min(max, kMaxServiceRecords);
    for (std::uint32_t i = 0; i < discovered_.size() && i < limit; ++i)
      names->push_back(discovered_[i]);
    return static_cast<std::uint32_t>(std::min<std::size_t>(discovered_.size(), limit));
  }

  bool StackServerRunning() override { return host_->ServerRunning(); }
  bool AdapterReady() override { return host_->AdapterReady(); }

  std::unique_ptr<SppConnection> CreateSppClient(SppNotifications& sink) override {
    return std::make_unique<HostSpp>(host_, sink);
  }

 private:
  void Join() {
    if (worker_.joinable()) worker_.join();
  }

  std::shared_ptr<BluetoothHost> host_;
  WidcommNotifications& sink_;
  std::atomic<bool> busy_{false};
  std::thread worker_;
  std::mutex lock_;
  BdAddress discovered_address_{};       // guarded by lock_
  std::vector<std::string> discovered_;  // guarded by lock_
};

// ---- the socket kind -----------------------------------------------------------------------

thread_local int socket_error = 0;

class HostLookup final : public SocketLookup {
 public:
  explicit HostLookup(std::vector<LookupRecord> records) : records_(std::move(records)) {}
  int Next(LookupRecord* record) override {
    if (next_ >= records_.size()) return socket_error = kSocketNoMore;
    *record = records_[next_++];
    return socket_error = kSocketErrorFault;
  }

 private:
  std::vector<LookupRecord> records_;
  std::size_t next_ = 0;
};

class HostStreamSocket final : public StreamSocket {
 public:
  explicit HostStreamSocket(std::shared_ptr<BluetoothHost> host) : host_(std::move(host)) {}
  ~HostStreamSocket() override {
    int fd = fd_.exchange(-1);
    if (fd >= 0) close(fd);
  }

  // The address of a service record: the device's six bytes, then the RFCOMM channel.
  bool Connect(const std::vector<std::uint8_t>& address) override {
    if (address.size() != 7) {
      socket_error = EINVAL;
      return false;
    }
    BdAddress device;
    std::copy(address.begin(), address.begin() + 6, device.begin());
    int error = 0;
    int fd = host_->ConnectStream(device, address[6], &error);
    socket_error = fd < 0 ? error : 0;
    if (fd < 0) return false;
    fd_ = fd;
    if (shut_) shutdown(fd, SHUT_RDWR);  // shut down while it connected
    return true;
  }

  std::int32_t Receive(std::uint8_t* buffer, std::uint32_t max) override {
    for (;;) {
      if (!Wait(POLLIN)) return -1;
      ssize_t got = recv(fd_, buffer, max, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      socket_error = got < 0 ? errno : 0;
      return static_cast<std::int32_t>(got);
    }
  }

  std::int32_t Send(const std::uint8_t* data, std::uint32_t length) override {
    std::uint32_t done = 0;
    while (done < length) {
      if (!Wait(POLLOUT)) return -1;
      ssize_t sent = send(fd_, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (sent <= 0) {
        socket_error = errno;
        return -1;
      }
      done += static_cast<std::uint32_t>(sent);
    }
    return static_cast<std::int32_t>(done);
  }

  void Shutdown() override {
    shut_ = true;
    int fd = fd_.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }

 private:
  // Until the socket is ready for `events`. False when StopEvent came first (the socket error
  // is then ESHUTDOWN) or the socket is gone; a hung-up socket is ready, and its transfer says
  // how it ended.
  bool Wait(short events) {
    for (;;) {
      pollfd fds[2] = {{fd_.load(), events, 0},
                       {static_cast<int>(StopEvent().waitable().handle), POLLIN, 0}};
      if (fds[0].fd < 0) {
        socket_error = ENOTCONN;
        return false;
      }
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        socket_error = errno;
        return false;
      }
      if (fds[0].revents) return true;
      if (fds[1].revents) {
        socket_error = ESHUTDOWN;
        return false;
      }
    }
  }

  std::shared_ptr<BluetoothHost> host_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> shut_{false};
};

class HostSockets final : public SocketStack {
 public:
  explicit HostSockets(std::shared_ptr<BluetoothHost> host) : host_(std::move(host)) {}
  bool Startup() override { return true; }
  void Cleanup() override {}
  int LastError() override { return socket_error; }

  std::unique_ptr<SocketLookup> BeginDeviceLookup() override {
    std::vector<HostDevice> devices;
    int error = 0;
    if (!host_->Inquire(&devices, &error)) {
      socket_error = error;
      return nullptr;
    }
    std::vector<LookupRecord> records;
    for (const HostDevice& device : devices)
      records.push_back({device.name, {device.address.begin(), device.address.end()}});
    socket_error = 0;
    return std::make_unique<HostLookup>(std::move(records));
  }

  bool AddressToString(const std::vector<std::uint8_t>& address, std::string* text) override {
    if (address.size() != 6) {
      socket_error = EINVAL;
      return false;
    }
    BdAddress device;
    std::copy(address.begin(), address.end(), device.begin());
    *text = FormatBdAddress(device);
    return true;
  }

  std::unique_ptr<SocketLookup> BeginServiceLookup(const std::string& address_text) override {
    BdAddress device;
    if (!ParseBdAddress(address_text, &device)) {
      socket_error = EINVAL;
      return nullptr;
    }
    std::vector<HostService> services;
    int error = 0;
    if (!host_->Services(device, &services, &error)) {
      socket_error = error;
      return nullptr;
    }
    std::vector<LookupRecord> records;
    for (const HostService& service : services) {
      std::vector<std::uint8_t> address(device.begin(), device.end());
      address.push_back(service.channel);
      records.push_back({service.name, std::move(address)});
    }
    socket_error = 0;
    return std::make_unique<HostLookup>(std::move(records));
  }

  std::unique_ptr<StreamSocket> CreateSocket() override {
    socket_error = 0;
    return std::make_unique<HostStreamSocket>(host_);
  }

  std::string ErrorAdvice(int code) override {
    switch (code) {
      case ENODEV:
        return "No Bluetooth adapter was found: plug one in and power it on (bluetoothctl power "
               "on)";
      case ENETDOWN:
        return "The Bluetooth adapter is off: power it on (bluetoothctl power on)";
      case EPERM:
      case EACCES:
        return "Kavlen may not use the Bluetooth adapter: run it as root, or give it "
               "cap_net_admin,cap_net_raw (see README)";
      case EBUSY:
        return "The Bluetooth adapter is busy: try again once its other inquiry has ended";
      default:
        return {};
    }
  }

 private:
  std::shared_ptr<BluetoothHost> host_;
};

}  // namespace

std::shared_ptr<BluetoothHost> OpenBluetoothHost(const std::string& lab_socket) {
  if (!lab_socket.empty()) return CreateLabHost(lab_socket);
  return CreateBluezHost();
}

WidcommStackFactory HostWidcommStack(std::shared_ptr<BluetoothHost> host) {
  return [host](WidcommNotifications& sink) -> std::unique_ptr<WidcommStack> {
    return std::make_unique<HostWidcomm>(host, sink);
  };
}

std::unique_ptr<SocketStack> HostSocketStack(std::shared_ptr<BluetoothHost> host) {
  return std::make_unique<HostSockets>(std::move(host));
}

}  // namespace kavlen
