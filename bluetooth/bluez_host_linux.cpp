// The Bluetooth host on BlueZ: HCI for the adapter and the inquiry with names, SDP for the
// phone's RFCOMM services, RFCOMM stream sockets, and RFCOMM TTYs (/dev/rfcommN) for the
// serial-port-profile connection, whose N is the port's number. Opening raw HCI and creating
// RFCOMM TTYs needs CAP_NET_ADMIN (or CAP_NET_RAW for the inquiry); a TTY's node appears
// through udev, owned by the dialout group.
#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/event.h"
#include "base/unique_fd.h"
#include "bluetooth/bluez_linux.h"
#include "bluetooth/lab_wire.h"
#include "process/state.h"

namespace kavlen {

namespace {

// 8 units make an inquiry of 10.24 s.
constexpr int kInquiryLength = 8;  // units of 1.28 s
constexpr int kHciTimeoutMs = 5000;
constexpr int kTtyNodeWaitMs = 2000;
// Also the longest that WaitForEnd normally takes to notice a lost connection.
constexpr int kStatePollMs = 500;

bdaddr_t ToBdaddr(const std::array<std::uint8_t, 6>& address) {
  // BlueZ keeps an address with its last byte first.
  bdaddr_t out;
  // For 00:11:22:33:44:55, b[0] becomes 0x55 and b[5] becomes 0x00.
  for (int i = 0; i < 6; ++i) out.b[i] = address[5 - i];
  return out;
}

std::array<std::uint8_t, 6> FromBdaddr(const bdaddr_t& address) {
  std::array<std::uint8_t, 6> out;
  for (int i = 0; i < 6; ++i) out[i] = address.b[5 - i];
  return out;
}

int ConnectRfcomm(const std::array<std::uint8_t, 6>& address, std::uint8_t channel, int* error) {
  UniqueFd fd(socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM));
  if (fd.get() < 0) {
    *error = errno;
    return -1;
  }
  sockaddr_rc remote{};
  remote.rc_family = AF_BLUETOOTH;
  remote.rc_bdaddr = ToBdaddr(address);
  remote.rc_channel = channel;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    *error = errno;
    return -1;
  }
  // Ownership passes to the caller here; on the error returns above, UniqueFd closes the socket.
  return fd.release();
}

class BluezSerial final : public HostSerial {
 public:
  explicit BluezSerial(int id) : id_(id) {}
  ~BluezSerial() override {
    // The TTY is addressed by its number, so a fresh raw RFCOMM socket is enough to release it.
    // The TTY may already have gone by itself when the line hung up, so the result of the release
    // is ignored.
    UniqueFd control(socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_RFCOMM));
    if (control.get() < 0) return;
    rfcomm_dev_req request{};
    request.dev_id = static_cast<std::int16_t>(id_);
    request.flags = 1u << RFCOMM_HANGUP_NOW;
    ioctl(control.get(), RFCOMMRELEASEDEV, &request);
  }
  std::int16_t port() const override { return static_cast<std::int16_t>(id_); }

  bool WaitForEnd(int cancel_fd) override {
    for (;;) {
      // Only the cancel descriptor is polled; the end of the connection raises no event here, so
      // each time-out is used to ask for the state. A signal merely brings that check forward, and
      // any other poll failure is reported as the end so that the loop cannot spin.
      pollfd fds[1] = {{cancel_fd, POLLIN, 0}};
      int ready = poll(fds, 1, kStatePollMs);
      if (ready > 0) return false;
      if (ready < 0 && errno != EINTR) return true;
      if (!Connected()) return true;
    }
  }

 private:
  // Any failure counts as not connected. That includes the lookup failing because the TTY has been
  // released on hangup, which is how WaitForEnd learns of such an end.
  bool Connected() const {
    UniqueFd control(socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_RFCOMM));
    if (control.get() < 0) return false;
    rfcomm_dev_info info{};
    info.id = static_cast<std::int16_t>(id_);
    if (ioctl(control.get(), RFCOMMGETDEVINFO, &info) != 0) return false;
    return info.state == BT_CONNECTED;
  }
  int id_;
};

class BluezHost final : public BluetoothHost {
 public:
  bool AdapterPresent() override {
    int id = hci_get_route(nullptr);
    if (id < 0) return false;
    UniqueFd device(hci_open_dev(id));
    if (device.get() < 0) return false;
    bdaddr_t local;
    char name[248] = {};
    return hci_read_bd_addr(device.get(), &local, kHciTimeoutMs) == 0 &&
           hci_read_local_name(device.get(), sizeof name, name, kHciTimeoutMs) == 0;
  }

  // RFCOMMCREATEDEV asks for CAP_NET_ADMIN in the process's effective set.
  bool SerialAllowed() override {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status) return false;
    char line[256];
    unsigned long long effective = 0;
    bool found = false;
    // Lines that do not match give 0 conversions and are passed over; reading stops at the first
    // match or at the end of the file.
    while (!found && std::fgets(line, sizeof line, status))
      found = std::sscanf(line, "CapEff: %llx", &effective) == 1;
    std::fclose(status);
    constexpr int kCapNetAdmin = 12;
    // The shift binds tighter than the mask: 0x1000 gives 1 and is accepted, while 0x2000 gives 2,
    // whose lowest bit is 0, and is refused.
    return found && (effective >> kCapNetAdmin & 1u);
  }

  bool AdapterReady() override {
    int id = hci_get_route(nullptr);
    if (id < 0) return false;
    hci_dev_info info{};
    return hci_devinfo(id, &info) == 0 && hci_test_bit(HCI_UP, &info.flags);
  }

  bool ServerRunning() override {
    // The system's Bluetooth service answers service discovery on the local adapter.
    bdaddr_t any{}, local = {{0, 0, 0, 0xff, 0xff, 0xff}};
    // This address is BlueZ's way of naming the local SDP server, so no radio traffic is involved.
    // Opening the session is the whole test, and it is closed at once.
    sdp_session_t* session = sdp_connect(&any, &local, SDP_RETRY_IF_BUSY);
    if (!session) return false;
    sdp_close(session);
    return true;
  }

  bool Inquire(std::vector<HostDevice>* devices, int* error) override {
    int id = hci_get_route(nullptr);
    if (id < 0) return Failed(ENODEV, error);
    UniqueFd device(hci_open_dev(id));
    if (device.get() < 0) return Failed(errno, error);
    inquiry_info* answers = nullptr;
    // With answers null the library allocates the array, which bt_free releases below. The flush
    // drops results cached from earlier inquiries, so absent devices are not listed again. No
    // answers is a success with nothing appended.
    int count = hci_inquiry(id, kInquiryLength, 255, nullptr, &answers, IREQ_CACHE_FLUSH);
    if (count < 0) return Failed(errno, error);
    for (int i = 0; i < count; ++i) {
      char name[248] = {};
      // Each name may take seconds to come: a stopping program lists the rest without theirs.
      if (StopEvent().IsSet() || hci_read_remote_name(device.get(), &answers[i].bdaddr, sizeof name,
                                                      name, kHciTimeoutMs) != 0) {
        name[0] = '\0';  // a device that does not tell its name is listed without one
      }
      // A name that fills the whole field may come without a terminator, and the conversion to a
      // string needs one.
      name[sizeof name - 1] = '\0';
      devices->push_back({FromBdaddr(answers[i].bdaddr), name});
    }
    bt_free(answers);
    return true;
  }

  bool Services(const std::array<std::uint8_t, 6>& address, std::vector<HostService>* services,
                int* error) override {
    bdaddr_t any{}, target = ToBdaddr(address);
    sdp_session_t* session = sdp_connect(&any, &target, SDP_RETRY_IF_BUSY);
    if (!session) return Failed(errno ? errno : EHOSTUNREACH, error);
    uuid_t rfcomm;
    sdp_uuid16_create(&rfcomm, RFCOMM_UUID);
    // The lists hold pointers to rfcomm and range, not copies, so both must stay in scope until
    // the request is done. They are on the stack, which is why the lists are later freed without a
    // function for their data.
    sdp_list_t* search = sdp_list_append(nullptr, &rfcomm);
    // The upper 16 bits are the first attribute and the lower 16 the last, so 0x0000 to 0xffff
    // asks for all of them.
    std::uint32_t range = 0x0000ffff;
    sdp_list_t* attributes = sdp_list_append(nullptr, &range);
    sdp_list_t* records = nullptr;
    int result =
        sdp_service_search_attr_req(session, search, SDP_ATTR_REQ_RANGE, attributes, &records);
    if (result == 0) {
      for (sdp_list_t* item = records; item; item = item->next) {
        auto* record = static_cast<sdp_record_t*>(item->data);
        HostService service;
        if (ParseServiceRecord(record, &service)) services->push_back(std::move(service));
        // The name and channel have been copied into service by now. Freeing each record here
        // leaves only the list's nodes for sdp_list_free below.
        sdp_record_free(record);
      }
    } else {
      *error = errno ? errno : EIO;
    }
    sdp_list_free(records, nullptr);
    sdp_list_free(search, nullptr);
    sdp_list_free(attributes, nullptr);
    sdp_close(session);
    return result == 0;
  }

  int ConnectStream(const std::array<std::uint8_t, 6>& address, std::uint8_t channel,
                    int* error) override {
    return ConnectRfcomm(address, channel, error);
  }

  std::unique_ptr<HostSerial> OpenSerial(const std::array<std::uint8_t, 6>& address,
                                         std::uint8_t channel, int* error) override {
    UniqueFd connected(ConnectRfcomm(address, channel, error));
    if (connected.get() < 0) return nullptr;
    sockaddr_rc local{};
    socklen_t length = sizeof local;
    // The TTY request must name the adapter that the connection really uses, and only the
    // connected socket knows it.
    getsockname(connected.get(), reinterpret_cast<sockaddr*>(&local), &length);
    // The TTY takes the connection over and goes when the line hangs up.
    rfcomm_dev_req request{};
    // -1 lets the kernel choose a free number, which the ioctl returns; it becomes both the N of
    // the node and the port number.
    request.dev_id = -1;
    request.flags = (1u << RFCOMM_REUSE_DLC) | (1u << RFCOMM_RELEASE_ONHUP);
    request.src = local.rc_bdaddr;
    request.dst = ToBdaddr(address);
    request.channel = channel;
    // Issued on the connected socket itself, because reusing the channel means taking over that
    // socket's connection. The socket can then be closed on return without ending the link.
    int id = ioctl(connected.get(), RFCOMMCREATEDEV, &request);
    if (id < 0) {
      *error = errno;
      return nullptr;
    }
    std::string node = "/dev/rfcomm" + std::to_string(id);
    // At most 40 sleeps of 50 ms. A node that still has not appeared is not an error here: the
    // serial object is returned all the same, and opening the port is left to show it.
    for (int waited = 0; access(node.c_str(), F_OK) != 0 && waited < kTtyNodeWaitMs; waited += 50)
      SleepMs(50);
    return std::make_unique<BluezSerial>(id);
  }

 private:
  // Turns a code of 0 into EIO, so a failure is never reported with the code for success. It
  // returns false so that callers can set the error and leave in one statement.
  static bool Failed(int code, int* error) {
    *error = code ? code : EIO;
    return false;
  }
};

}  // namespace

bool ParseServiceRecord(const sdp_record_t* record, HostService* service) {
  auto* rec = const_cast<sdp_record_t*>(record);
  sdp_list_t* protocols = nullptr;
  if (sdp_get_access_protos(rec, &protocols) != 0) return false;
  int channel = sdp_get_proto_port(protocols, RFCOMM_UUID);
  // The result is a list of lists. The inner nodes go first, then the outer ones; the protocol
  // data they point to still belongs to the record, so it is not freed here.
  for (sdp_list_t* item = protocols; item; item = item->next)
    sdp_list_free(static_cast<sdp_list_t*>(item->data), nullptr);
  sdp_list_free(protocols, nullptr);
  // A record without RFCOMM gives 0 and is turned away here, before service has been touched.
  if (channel < 1 || channel > 30) return false;
  char name[256] = {};
  // A missing name does not reject the record: the service is still listed by its channel, with an
  // empty name.
  if (sdp_get_service_name(rec, name, sizeof name - 1) != 0) name[0] = '\0';
  service->name = name;
  service->channel = static_cast<std::uint8_t>(channel);
  return true;
}

std::unique_ptr<BluetoothHost> CreateBluezHost() {
  return std::make_unique<BluezHost>();
}

}  // namespace kavlen
