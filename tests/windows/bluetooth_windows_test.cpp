// The Windows Bluetooth layers, run under Wine: the COM port's overlapped reads and writes on a
// real kernel pipe, the stream socket's overlapped transfers on a real loopback connection, the
// translation of the name space's records into what connect takes, and both stacks on a
// machine with no Bluetooth radio, where every step must fail cleanly with the link's own
// status texts and log lines, and the supervisor's Bluetooth pass must keep going until it is
// stopped.
#include <winsock2.h>
#include <ws2bth.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/assembly.h"
#include "app/link_supervisor.h"
#include "bluetooth/link_log.h"
#include "bluetooth/serial_port.h"
#include "bluetooth/serial_windows.h"
#include "bluetooth/socket_link.h"
#include "bluetooth/sockets_windows.h"
#include "bluetooth/stacks_windows.h"
#include "bluetooth/widcomm_link.h"
#include "process/state.h"
#include "process/ui.h"
#include "tests/fakes/recording_ui.h"
#include "tests/windows/support/loopback_listener.h"

namespace kavlen {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

using Bytes = std::vector<std::uint8_t>;

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// ---- the COM port --------------------------------------------------------------------------

TEST(ComPortWindowsTest, PortsAreOpenedInTheDeviceNameSpaceWithTheLinksTimeouts) {
  struct Case {
    std::int16_t number;
    const char* path;
  };
  for (const Case& c :
       {Case{5, "\\\\.\\COM5"}, Case{12, "\\\\.\\COM12"}, Case{256, "\\\\.\\COM256"}})
    EXPECT_EQ(ComDevicePath(ComPortName(c.number)), c.path);

  // What waits at once, else the first byte to arrive, else nothing after 100 ms; writes wait.
  COMMTIMEOUTS t = LinkComTimeouts();
  EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, MAXDWORD);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 100u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);
}

TEST(ComPortWindowsTest, APortThatIsNotThereLeavesTheBlockClosed) {
  SerialPortBlock port;
  port.ComPortNumber = 250;
  port.SppState = kSppConnected;
  EXPECT_FALSE(port.OpenComPort());
  EXPECT_FALSE(port.is_open());
  std::uint8_t byte = 0;
  EXPECT_EQ(port.ReadComPort(&byte, 0, 1), -1);
  EXPECT_FALSE(port.WriteComPort(&byte, 1));
}

// A COM port's handle stands in for by one end of an overlapped pipe with a small buffer; the
// test holds the other end, as the phone would.
class ComDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    const std::string name = "\\\\.\\pipe\\kavlen-com-" + std::to_string(GetCurrentProcessId()) +
                             "-" + std::to_string(++serial_);
    HANDLE port = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                   0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    phone_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    ASSERT_NE(phone_, INVALID_HANDLE_VALUE);
    device_ = WrapComHandle(port);
    ASSERT_TRUE(device_);
  }
  void TearDown() override {
    device_.reset();
    if (phone_ != INVALID_HANDLE_VALUE) CloseHandle(phone_);
    StopEvent().Reset();
  }
  void PhoneWrites(const Bytes& bytes) {
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(phone_, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
    ASSERT_EQ(done, bytes.size());
  }
  Bytes PhoneReads(std::size_t size) {
    Bytes got(size);
    std::size_t have = 0;
    while (have < size) {
      DWORD n = 0;
      if (!ReadFile(phone_, got.data() + have, static_cast<DWORD>(size - have), &n, nullptr) || !n)
        break;
      have += n;
    }
    got.resize(have);
    return got;
  }

  static inline int serial_ = 0;
  HANDLE phone_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<ComDevice> device_;
};

TEST_F(ComDeviceTest, AReadGivesWhatWaitsUpToItsRoomAndAWriteArrivesWhole) {
  const Bytes sent = Pattern(300, 1);
  PhoneWrites(sent);
  Bytes got(200);
  ASSERT_EQ(device_->Read(got.data(), 200), 200);
  EXPECT_EQ(got, Bytes(sent.begin(), sent.begin() + 200));
  ASSERT_EQ(device_->Read(got.data(), 200), 100);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 100), Bytes(sent.begin() + 200, sent.end()));
  EXPECT_EQ(device_->Read(got.data(), 0), 0);

  // Larger than the pipe's buffer: the write pends until the phone has taken it all.
  const Bytes frame = Pattern(20000, 9);
  auto phone = std::async(std::launch::async, [&] { return PhoneReads(frame.size()); });
  EXPECT_TRUE(device_->Write(frame.data(), static_cast<std::uint32_t>(frame.size())));
  ASSERT_EQ(phone.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(phone.get(), frame);
}

TEST_F(ComDeviceTest, CancelEndsAPendingReadAndFailsEveryLaterTransfer) {
  Bytes room(64);
  auto read = std::async(std::launch::async, [&] { return device_->Read(room.data(), 64); });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  device_->Cancel();
  ASSERT_EQ(read.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(read.get(), -1);
  const Bytes frame = Pattern(10, 3);
  EXPECT_FALSE(device_->Write(frame.data(), 10));
  EXPECT_EQ(device_->Read(room.data(), 64), -1);
}

TEST_F(ComDeviceTest, StopEventEndsAWriteThatThePhoneDoesNotTake) {
  const Bytes frame = Pattern(1 << 20, 5);
  auto write = std::async(std::launch::async, [&] {
    return device_->Write(frame.data(), static_cast<std::uint32_t>(frame.size()));
  });
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  StopEvent().Set();
  ASSERT_EQ(write.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(write.get());
}

TEST_F(ComDeviceTest, AWriteFailsOnceThePhonesEndIsGone) {
  CloseHandle(phone_);
  phone_ = INVALID_HANDLE_VALUE;
  const Bytes frame = Pattern(10, 3);
  EXPECT_FALSE(device_->Write(frame.data(), 10));
  Bytes room(64);
  EXPECT_EQ(device_->Read(room.data(), 64), -1);
}

// ---- the socket stack's pieces ---------------------------------------------------------------

TEST(SocketRecordTest, AServiceRecordsNameAndAddressReachConnectUnchanged) {
  SOCKADDR_BTH service{};
  service.addressFamily = AF_BTH;
  service.btAddr = 0x001A7DDA7101ull;
  service.port = 5;  // the RFCOMM channel
  CSADDR_INFO addresses[2] = {};
  addresses[0].RemoteAddr.lpSockaddr = reinterpret_cast<sockaddr*>(&service);
  addresses[0].RemoteAddr.iSockaddrLength = sizeof service;
  char name[] = "Kavlen";
  WSAQUERYSETA record{};
  record.dwSize = sizeof record;
  record.lpszServiceInstanceName = name;
  record.dwNumberOfCsAddrs = 2;
  record.lpcsaBuffer = addresses;

  LookupRecord got = LookupRecordOf(record);
  EXPECT_EQ(got.name, "Kavlen");
  ASSERT_EQ(got.address.size(), sizeof(SOCKADDR_BTH));
  sockaddr_storage storage;
  int length = 0;
  ASSERT_TRUE(SocketAddressOf(got.address, &storage, &length));
  EXPECT_EQ(length, static_cast<int>(sizeof(SOCKADDR_BTH)));
  SOCKADDR_BTH back;
  std::memcpy(&back, &storage, sizeof back);
  EXPECT_EQ(back.addressFamily, AF_BTH);
  EXPECT_EQ(back.btAddr, 0x001A7DDA7101ull);
  EXPECT_EQ(back.port, 5u);

  // A device without a name and a record without addresses.
  record.lpszServiceInstanceName = nullptr;
  record.dwNumberOfCsAddrs = 0;
  got = LookupRecordOf(record);
  EXPECT_EQ(got.name, "");
  EXPECT_TRUE(got.address.empty());
  EXPECT_FALSE(SocketAddressOf(got.address, &storage, &length));
  EXPECT_FALSE(SocketAddressOf(Bytes(sizeof(sockaddr_storage) + 1, 0), &storage, &length));
}

// The stream socket's transfers on a loopback TCP connection: the same overlapped requests as
// on an RFCOMM one.
class StreamSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    sockaddr_in address{};
    listener_ = testing::ListenOnLoopback(&address);
    ASSERT_NE(listener_, INVALID_SOCKET);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address);
    address_.assign(bytes, bytes + sizeof address);

    SOCKET made = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(made, INVALID_SOCKET);
    stream_ = WrapStreamSocket(made);
    ASSERT_TRUE(stream_);
    ASSERT_TRUE(stream_->Connect(address_)) << WSAGetLastError();
    phone_ = accept(listener_, nullptr, nullptr);
    ASSERT_NE(phone_, INVALID_SOCKET);
  }
  void TearDown() override {
    stream_.reset();
    if (phone_ != INVALID_SOCKET) closesocket(phone_);
    closesocket(listener_);
    WSACleanup();
  }

  SOCKET listener_ = INVALID_SOCKET;
  SOCKET phone_ = INVALID_SOCKET;
  Bytes address_;
  std::unique_ptr<StreamSocket> stream_;
};

TEST_F(StreamSocketTest, CarriesBothWaysAndTheEndOfTheConnection) {
  const Bytes frame = Pattern(200000, 4);
  auto phone = std::async(std::launch::async, [&] {
    Bytes got(frame.size());
    std::size_t have = 0;
    while (have < got.size()) {
      int n = recv(phone_, reinterpret_cast<char*>(got.data() + have),
                   static_cast<int>(got.size() - have), 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    got.resize(have);
    return got;
  });
  EXPECT_EQ(stream_->Send(frame.data(), static_cast<std::uint32_t>(frame.size())),
            static_cast<std::int32_t>(frame.size()));
  ASSERT_EQ(phone.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(phone.get(), frame);

  const std::string reply = "inbound";
  ASSERT_EQ(send(phone_, reply.data(), static_cast<int>(reply.size()), 0),
            static_cast<int>(reply.size()));
  Bytes room(64);
  std::int32_t got = stream_->Receive(room.data(), 64);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(room.begin(), room.begin() + got), reply.substr(0, got));

  closesocket(phone_);
  phone_ = INVALID_SOCKET;
  std::int32_t end = 1;
  for (int i = 0; i < 10 && end > 0; ++i) end = stream_->Receive(room.data(), 64);
  EXPECT_LE(end, 0);
}

TEST_F(StreamSocketTest, ShutdownFromAnotherThreadEndsABlockedReceive) {
  Bytes room(64);
  auto receive = std::async(std::launch::async, [&] { return stream_->Receive(room.data(), 64); });
  EXPECT_EQ(receive.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  stream_->Shutdown();
  ASSERT_EQ(receive.wait_for(kBound), std::future_status::ready);
  EXPECT_LE(receive.get(), 0);
  const Bytes frame = Pattern(8, 1);
  EXPECT_LE(stream_->Send(frame.data(), 8), 0);
}

TEST(StreamSocketConnectTest, AnAddressThatIsNoSocketAddressFailsWithACode) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET made = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(made, INVALID_SOCKET);
  std::unique_ptr<StreamSocket> stream = WrapStreamSocket(made);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->Connect({}));
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  stream.reset();
  WSACleanup();
}

// ---- both stacks on a machine without a radio ------------------------------------------------

// The link logs of one test in a folder of their own.
class NoRadioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    char base[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH, base);
    folder_ = std::string(base, n) + "kavlen-bt-" + std::to_string(GetCurrentProcessId()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr));
    SetLinkLogFolder(folder_);
    stack_ = CreateWinsockBluetoothStack();
  }
  void TearDown() override {
    KeepRunning = false;
    StopEvent().Set();
    SetLinkLogFolder({});
    for (const char* name : {kSocketLinkLogName, kWidcommLinkLogName})
      DeleteFileA((folder_ + "\\" + name).c_str());
    RemoveDirectoryA(folder_.c_str());
  }
  bool LogExists(const char* name) {
    return GetFileAttributesA((folder_ + "\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  std::string Log(const char* name) {
    std::ifstream in(folder_ + "\\" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> Statuses() { return ui_.History(kControlStatus); }

  std::string folder_;
  RecordingUi ui_;
  std::unique_ptr<SocketStack> stack_;
};

TEST_F(NoRadioTest, DeviceDiscoveryEndsWithTheSocketErrorOrAnEmptyPicker) {
  SocketStackLink link(*stack_);
  auto run = std::async(std::launch::async, [&] { return link.Run(); });
  ASSERT_EQ(run.wait_for(kBound), std::future_status::ready);
  std::vector<std::string> statuses = Statuses();
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses[0], "Checking for Kavlen with Microsoft Stack");
  EXPECT_EQ(statuses[1], "Looking for Bluetooth enabled devices");
  const std::string& last = statuses.back();
  if (last.rfind("SOCKET ERROR (", 0) == 0) {
    // The lookup could not begin: the status carries the system's non-zero code.
    EXPECT_NE(last, "SOCKET ERROR (0)");
    EXPECT_EQ(last.back(), ')');
    EXPECT_TRUE(ui_.Pickers().empty());
  } else {
    // An inquiry that found nothing: an empty picker, cancelled, which stops the program.
    ASSERT_EQ(ui_.Pickers().size(), 1u);
    EXPECT_TRUE(ui_.Pickers()[0].empty());
    EXPECT_TRUE(StopEvent().IsSet());
  }
  EXPECT_FALSE(LogExists(kSocketLinkLogName));  // no link thread was started
}

TEST_F(NoRadioTest, TheServiceSearchFailsAndRepeatsUntilTheProgramStops) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  // No radio, no socket of the Bluetooth family either.
  std::unique_ptr<StreamSocket> none = stack_->CreateSocket();
  if (!none) {
    EXPECT_NE(stack_->LastError(), 0);
  }

  SocketLinkOptions options;
  WriterSlot slot;
  int searches = 0;
  options.sleep = [&](std::uint32_t ms) {
    EXPECT_EQ(ms, 1000u);
    if (++searches == 2) KeepRunning = false;
  };
  auto run = std::async(std::launch::async,
                        [&] { SocketLink(*stack_, "(00:1A:7D:DA:71:01)", options, slot); });
  ASSERT_EQ(run.wait_for(kBound), std::future_status::ready);
  WSACleanup();
  EXPECT_EQ(searches, 2);
  const std::string search = "Beginning Kavlen Service search\r\n";
  EXPECT_EQ(Log(kSocketLinkLogName), search + search);
  for (const std::string& status : Statuses())
    EXPECT_EQ(status,
              "Looking for Kavlen service, please make sure Kavlen is running on your device.");
}

TEST_F(NoRadioTest, TheSupervisorsBluetoothPassFindsNoWidcommAndGoesOnWithTheSocketLink) {
  // The Bluetooth link as the Windows program wires it.
  ProgramEnvironment env;
  AndroidLinkSteps android;
  BluetoothLinks links;
  links.widcomm = WindowsWidcommStack();
  links.sockets = std::move(stack_);
  UseLinks(&env, &android, nullptr, &links);
  std::unique_ptr<Link> link = env.create_link(kBlackBerryBluetooth);
  ASSERT_TRUE(link);
  link->Start();
  // Two passes, or one that the empty picker's Cancel ended.
  ui_.WaitForTextCount(kControlStatus, "Checking For WIDCOMM", 2, 20000);
  StopEvent().Set();
  auto joined = std::async(std::launch::async, [&] { link->Join(); });
  ASSERT_EQ(joined.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(link->result(), 0);

  std::vector<std::string> statuses = Statuses();
  const std::vector<std::string> first_pass = {
      "Start Kavlen on the BlackBerry in Bluetooth mode", "Checking For WIDCOMM",
      "Checking for Kavlen with Microsoft Stack", "Looking for Bluetooth enabled devices"};
  ASSERT_GE(statuses.size(), first_pass.size());
  EXPECT_EQ(std::vector<std::string>(statuses.begin(), statuses.begin() + 4), first_pass);
  EXPECT_FALSE(LogExists(kWidcommLinkLogName));  // no WIDCOMM stack answered
  EXPECT_TRUE(LinkDown.load());
}

}  // namespace
}  // namespace kavlen
