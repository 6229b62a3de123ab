// The socket link's stack on Windows: the Microsoft Bluetooth stack through Windows Sockets.
//
// Lookups are the NS_BTH name space's: the devices in range are a container lookup with a
// fresh inquiry; a device's RFCOMM services are a lookup whose context is the device's address
// text, with a fresh service discovery. Each record is fetched first into a bare query-set
// record, which fails with WSAEFAULT and the size needed when one waits, then into room of
// that size. A record's first remote address is a SOCKADDR_BTH: the device, and for a service
// its RFCOMM channel, so that connect reaches the service with it as it stands.
//
// A stream socket's transfers are overlapped and wait on their completion together with the
// socket's own cancel event and StopEvent: Shutdown, from any thread, or the program stopping
// ends a receive or a send that is under way at once, whatever the stack makes of the shutdown
// itself. A transfer that was started is always finished before its buffer and request record
// are let go.
#include <winsock2.h>
#include <ws2bth.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/event.h"
#include "bluetooth/sockets_windows.h"
#include "bluetooth/stacks_windows.h"
#include "process/state.h"

namespace kavlen {

namespace {

// The values the link's lookups and sockets are defined by.
static_assert(NS_BTH == 16 && AF_BTH == 32 && BTHPROTO_RFCOMM == 3 && SOCK_STREAM == 1);
constexpr DWORD kDeviceLookupFlags = LUP_CONTAINERS | LUP_FLUSHCACHE;
constexpr DWORD kDeviceFetchFlags = LUP_RETURN_NAME | LUP_RETURN_TYPE | LUP_RETURN_ADDR;
constexpr DWORD kServiceLookupFlags = LUP_FLUSHCACHE;
constexpr DWORD kServiceFetchFlags = LUP_RETURN_ALL;
static_assert(kDeviceLookupFlags == 0x1002 && kDeviceFetchFlags == 0x130);
static_assert(kServiceLookupFlags == 0x1000 && kServiceFetchFlags == 0x0FF0);
static_assert(kSocketErrorFault == WSAEFAULT && kSocketNoMore == WSA_E_NO_MORE);

// The Bluetooth RFCOMM protocol UUID, {00000003-0000-1000-8000-00805F9B34FB}.
const GUID kRfcommProtocol = {
    0x00000003, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};

// A lookup holds the query it began with for as long as it runs: the name space may refer to
// the query's context and service class until the lookup ends.
class WinsockLookup final : public SocketLookup {
 public:
  // `drop_lost_records`: a record whose fetch with room failed yields nothing (device lookups)
  // rather than an empty record (service lookups, whose search goes on through it).
  WinsockLookup(DWORD fetch_flags, bool drop_lost_records)
      : fetch_flags_(fetch_flags), drop_lost_records_(drop_lost_records) {
    query_.dwSize = sizeof query_;
    query_.dwNameSpace = NS_BTH;
  }
  ~WinsockLookup() override {
    if (handle_) WSALookupServiceEnd(handle_);
  }

  // A service lookup: the RFCOMM services of the device the address text names.
  void RestrictToServices(const std::string& address_text) {
    context_ = address_text;
    service_class_ = kRfcommProtocol;
    query_.lpServiceClassId = &service_class_;
    query_.lpszContext = context_.data();
    query_.dwNumberOfCsAddrs = 0;
  }

  // False when the lookup could not begin; the thread's socket error code says why.
  bool Begin(DWORD flags) {
    if (WSALookupServiceBeginA(&query_, flags, &handle_) == 0) return true;
    handle_ = nullptr;  // nothing to end
    return false;
  }

  int Next(LookupRecord* record) override {
    WSAQUERYSETA bare{};
    bare.dwSize = sizeof bare;
    DWORD size = sizeof bare;
    if (WSALookupServiceNextA(handle_, fetch_flags_, &size, &bare) == 0) return 0;
    int code = WSAGetLastError();
    if (code != WSAEFAULT) return code;
    // Room of the size asked for, aligned for the record and the addresses inside it.
    std::vector<std::uint64_t> room((std::max<DWORD>(size, sizeof bare) + 7) / 8);
    auto* full = reinterpret_cast<WSAQUERYSETA*>(room.data());
    full->dwSize = sizeof *full;
    DWORD room_size = static_cast<DWORD>(room.size() * sizeof room[0]);
    if (WSALookupServiceNextA(handle_, fetch_flags_, &room_size, full) == 0) {
      *record = LookupRecordOf(*full);
    } else if (drop_lost_records_) {
      return 0;
    } else {
      *record = {};
    }
    WSASetLastError(code);
    return code;
  }

 private:
  WSAQUERYSETA query_{};
  std::string context_;
  GUID service_class_{};
  HANDLE handle_ = nullptr;
  DWORD fetch_flags_;
  bool drop_lost_records_;
};

class WinsockStream final : public StreamSocket {
 public:
  WinsockStream(SOCKET socket, WSAEVENT receive_event, WSAEVENT send_event)
      : socket_(socket),
        receive_event_(receive_event),
        send_event_(send_event),
        cancel_(Event::Mode::kManualReset) {}
  ~WinsockStream() override {
    closesocket(socket_);
    WSACloseEvent(receive_event_);
    WSACloseEvent(send_event_);
  }

  bool Connect(const std::vector<std::uint8_t>& address) override {
    sockaddr_storage remote{};
    int length = 0;
    if (!SocketAddressOf(address, &remote, &length)) {
      WSASetLastError(WSAEFAULT);
      return false;
    }
    if (connect(socket_, reinterpret_cast<sockaddr*>(&remote), length) != 0) return false;
    if (cancel_.IsSet()) shutdown(socket_, SD_BOTH);  // shut down while it connected
    return true;
  }

  std::int32_t Receive(std::uint8_t* buffer, std::uint32_t max) override {
    WSABUF room{static_cast<ULONG>(max), reinterpret_cast<char*>(buffer)};
    DWORD got = 0;
    DWORD flags = 0;
    if (!Transfer(receive_event_, &got, [&](WSAOVERLAPPED* request) {
          return WSARecv(socket_, &room, 1, &got, &flags, request, nullptr);
        })) {
      return -1;
    }
    return static_cast<std::int32_t>(got);  // 0: the phone closed the connection
  }

  std::int32_t Send(const std::uint8_t* data, std::uint32_t length) override {
    std::uint32_t done = 0;
    while (done < length) {
      WSABUF part{static_cast<ULONG>(length - done),
                  reinterpret_cast<char*>(const_cast<std::uint8_t*>(data + done))};
      DWORD sent = 0;
      if (!Transfer(send_event_, &sent, [&](WSAOVERLAPPED* request) {
            return WSASend(socket_, &part, 1, &sent, 0, request, nullptr);
          })) {
        return -1;
      }
      if (sent == 0) return -1;
      done += sent;
    }
    return static_cast<std::int32_t>(done);
  }

  void Shutdown() override {
    cancel_.Set();
    shutdown(socket_, SD_BOTH);
  }

 private:
  // Starts one overlapped transfer with `start` and waits until it completes (true, `count`
  // set) or fails or the socket is shut down (false). It has completed either way on return.
  template <typename Start>
  bool Transfer(WSAEVENT event, DWORD* count, Start start) {
    if (cancel_.IsSet()) {
      WSASetLastError(WSAESHUTDOWN);
      return false;
    }
    WSAOVERLAPPED request{};
    request.hEvent = event;
    WSAResetEvent(event);
    if (start(&request) == 0) return true;
    if (WSAGetLastError() != WSA_IO_PENDING) return false;
    const Waitable done{reinterpret_cast<NativeHandle>(event), false};
    DWORD flags = 0;
    if (WaitAny({done, cancel_.waitable(), StopEvent().waitable()}, kInfinite) != 0) {
      CancelIoEx(reinterpret_cast<HANDLE>(socket_), &request);
      WSAGetOverlappedResult(socket_, &request, count, TRUE, &flags);
      WSASetLastError(WSAESHUTDOWN);
      return false;
    }
    return WSAGetOverlappedResult(socket_, &request, count, FALSE, &flags) != 0;
  }

  SOCKET socket_;
  WSAEVENT receive_event_;
  WSAEVENT send_event_;
  Event cancel_;
};

class WinsockBluetooth final : public SocketStack {
 public:
  bool Startup() override {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  void Cleanup() override { WSACleanup(); }
  int LastError() override { return WSAGetLastError(); }

  std::unique_ptr<SocketLookup> BeginDeviceLookup() override {
    auto lookup = std::make_unique<WinsockLookup>(kDeviceFetchFlags, true);
    if (!lookup->Begin(kDeviceLookupFlags)) return nullptr;
    return lookup;
  }

  bool AddressToString(const std::vector<std::uint8_t>& address, std::string* text) override {
    sockaddr_storage device{};
    int length = 0;
    if (!SocketAddressOf(address, &device, &length)) {
      WSASetLastError(WSAEFAULT);
      return false;
    }
    char buffer[kAddressTextSize] = {};
    DWORD size = sizeof buffer;
    if (WSAAddressToStringA(reinterpret_cast<sockaddr*>(&device), static_cast<DWORD>(length),
                            nullptr, buffer, &size) != 0) {
      return false;
    }
    *text = std::string(buffer, strnlen(buffer, sizeof buffer));
    return true;
  }

  std::unique_ptr<SocketLookup> BeginServiceLookup(const std::string& address_text) override {
    auto lookup = std::make_unique<WinsockLookup>(kServiceFetchFlags, false);
    lookup->RestrictToServices(address_text);
    if (!lookup->Begin(kServiceLookupFlags)) return nullptr;
    return lookup;
  }

  std::unique_ptr<StreamSocket> CreateSocket() override {
    SOCKET made = socket(AF_BTH, SOCK_STREAM, BTHPROTO_RFCOMM);
    if (made == INVALID_SOCKET) return nullptr;
    return WrapStreamSocket(made);
  }
};

}  // namespace

LookupRecord LookupRecordOf(const WSAQUERYSETA& record) {
  LookupRecord out;
  if (record.lpszServiceInstanceName) out.name = record.lpszServiceInstanceName;
  if (record.dwNumberOfCsAddrs > 0 && record.lpcsaBuffer) {
    const SOCKET_ADDRESS& remote = record.lpcsaBuffer[0].RemoteAddr;
    if (remote.lpSockaddr && remote.iSockaddrLength > 0) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(remote.lpSockaddr);
      out.address.assign(bytes, bytes + remote.iSockaddrLength);
    }
  }
  return out;
}

bool SocketAddressOf(const std::vector<std::uint8_t>& address, sockaddr_storage* storage,
                     int* length) {
  if (address.empty() || address.size() > sizeof *storage) return false;
  *storage = {};
  std::memcpy(storage, address.data(), address.size());
  *length = static_cast<int>(address.size());
  return true;
}

std::unique_ptr<StreamSocket> WrapStreamSocket(SOCKET socket) {
  WSAEVENT receive_event = WSACreateEvent();
  WSAEVENT send_event = WSACreateEvent();
  if (receive_event == WSA_INVALID_EVENT || send_event == WSA_INVALID_EVENT) {
    int code = WSAGetLastError();
    if (receive_event != WSA_INVALID_EVENT) WSACloseEvent(receive_event);
    if (send_event != WSA_INVALID_EVENT) WSACloseEvent(send_event);
    closesocket(socket);
    WSASetLastError(code);
    return nullptr;
  }
  return std::make_unique<WinsockStream>(socket, receive_event, send_event);
}

std::unique_ptr<SocketStack> CreateWinsockBluetoothStack() {
  return std::make_unique<WinsockBluetooth>();
}

}  // namespace kavlen
