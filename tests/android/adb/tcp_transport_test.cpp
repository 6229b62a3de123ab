// ADB over TCP against a loopback listener that the test opens: transfers cut out of the
// stream, time-outs, a closed or half-sent stream, a refused connection, and the whole
// connect, handshake and provisioning path with a fake device behind the socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "android/adb/adb.h"
#include "android/adb/android_device.h"
#include "android/adb/android_platform.h"
#include "android/provisioning.h"
#include "process/state.h"
#include "tests/android/support/fake_adb_device.h"
#include "tests/android/support/fake_android_platform.h"
#include "tests/fakes/recording_ui.h"

namespace kavlen {
namespace {

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { Reset(); }
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept {
    Reset();
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
  }
  int fd() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool SendAll(const std::vector<std::uint8_t>& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Exactly `n` bytes, or fewer when the peer closed or 10 s passed without a byte.
  std::vector<std::uint8_t> ReceiveExactly(std::size_t n) const {
    std::vector<std::uint8_t> bytes(n);
    std::size_t got = 0;
    while (got < n) {
      pollfd item{fd_, POLLIN, 0};
      if (poll(&item, 1, 10000) <= 0) break;
      ssize_t r = recv(fd_, bytes.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    return bytes;
  }

 private:
  int fd_;
};

class Listener {
 public:
  Listener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(socket_.fd(), 4) != 0 ||
        getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }
  Socket Accept() const {
    pollfd item{socket_.fd(), POLLIN, 0};
    if (poll(&item, 1, 10000) <= 0) return Socket();
    return Socket(accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  void Close() { socket_.Reset(); }

 private:
  Socket socket_;
  std::uint16_t port_ = 0;
};

class TcpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(listener.port(), 0);
    SystemError error = 0;
    transport = platform::OpenTcpDevice("127.0.0.1", listener.port(), 5000, &error);
    ASSERT_TRUE(transport) << "error " << error;
    peer = listener.Accept();
    ASSERT_GE(peer.fd(), 0);
  }

  Listener listener;
  std::unique_ptr<AndroidTransport> transport;
  Socket peer;
};

TEST_F(TcpTransportTest, CarriesTransfersBothWays) {
  std::vector<std::uint8_t> header = test::HeaderBytes(kAdbWrte, 2, 7, test::Bytes("payload"));
  ASSERT_TRUE(transport->Write(header.data(), 24));
  ASSERT_TRUE(transport->Write(test::Bytes("payload").data(), 7));
  std::vector<std::uint8_t> expected = header;
  expected.insert(expected.end(), {'p', 'a', 'y', 'l', 'o', 'a', 'd'});
  EXPECT_EQ(peer.ReceiveExactly(31), expected);

  // A header that arrives in two pieces is still read as one transfer, and the payload
  // behind it as the next.
  std::vector<std::uint8_t> reply =
      test::HeaderBytes(kAdbWrte, 7, 2, std::vector<std::uint8_t>(100, 9));
  ASSERT_TRUE(peer.SendAll({reply.begin(), reply.begin() + 10}));
  ASSERT_TRUE(peer.SendAll({reply.begin() + 10, reply.end()}));
  ASSERT_TRUE(peer.SendAll(std::vector<std::uint8_t>(100, 9)));
  std::uint8_t buffer[100];
  std::uint32_t count = 0;
  ASSERT_TRUE(transport->Read(buffer, 24, &count));
  ASSERT_EQ(count, 24u);
  EXPECT_TRUE(std::equal(reply.begin(), reply.end(), buffer));
  ASSERT_TRUE(transport->Read(buffer, 100, &count));
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(std::count(buffer, buffer + 100, 9), 100);
}

// Reads go through a read-ahead buffer: transfers that arrive in one burst still come out
// one at a time, whole and in order, and one larger than the buffer arrives whole too. A
// message written as header and payload reaches the peer as the same bytes.
TEST_F(TcpTransportTest, TransfersStayWholeThroughTheReadAhead) {
  std::vector<std::uint8_t> small(100, 3), large(300000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  const std::vector<std::uint8_t> first = test::HeaderBytes(kAdbWrte, 7, 2, small);
  const std::vector<std::uint8_t> second = test::HeaderBytes(kAdbWrte, 7, 2, large);
  std::vector<std::uint8_t> burst = first;
  burst.insert(burst.end(), small.begin(), small.end());
  burst.insert(burst.end(), second.begin(), second.end());
  burst.insert(burst.end(), large.begin(), large.end());
  std::thread sender([&] { EXPECT_TRUE(peer.SendAll(burst)); });

  std::vector<std::uint8_t> buffer(large.size());
  std::uint32_t count = 0;
  const std::vector<std::uint8_t>* expected[] = {&first, &small, &second, &large};
  for (const std::vector<std::uint8_t>* want : expected) {
    ASSERT_TRUE(transport->Read(buffer.data(), static_cast<std::uint32_t>(want->size()), &count));
    ASSERT_EQ(count, want->size());
    EXPECT_TRUE(std::equal(want->begin(), want->end(), buffer.begin()));
  }
  sender.join();

  ASSERT_TRUE(transport->WriteMessage(first.data(), 24, small.data(), 100));
  ASSERT_TRUE(transport->WriteMessage(first.data(), 24, nullptr, 0));
  std::vector<std::uint8_t> written = first;
  written.insert(written.end(), small.begin(), small.end());
  written.insert(written.end(), first.begin(), first.end());
  EXPECT_EQ(peer.ReceiveExactly(written.size()), written);
}

TEST_F(TcpTransportTest, SilenceIsATimeOutNotAFailure) {
  std::uint8_t buffer[24];
  std::uint32_t count = 99;
  EXPECT_TRUE(transport->Read(buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 0u);
}

TEST_F(TcpTransportTest, ATransferCutShortFails) {
  ASSERT_TRUE(peer.SendAll(std::vector<std::uint8_t>(10, 1)));
  std::uint8_t buffer[24];
  std::uint32_t count = 0;
  EXPECT_FALSE(transport->Read(buffer, sizeof buffer, &count));
}

TEST_F(TcpTransportTest, ADeviceThatHangsUpFailsReadsAndWrites) {
  peer.Reset();
  std::uint8_t buffer[24] = {};
  std::uint32_t count = 0;
  EXPECT_FALSE(transport->Read(buffer, sizeof buffer, &count));
  bool failed = false;
  for (int i = 0; i < 20 && !failed; ++i) failed = !transport->Write(buffer, sizeof buffer);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(transport->Close());
  EXPECT_TRUE(transport->Close());  // a second close has nothing left to do
}

// The program closes the link while the device is still sending (at shutdown the phone's
// downloads go on). What the program wrote last reaches the device, and then the end of the
// stream: no reset, which a device that meets it while writing may answer by dropping what it
// had not read yet.
TEST_F(TcpTransportTest, ClosingWhileTheDeviceSendsEndsTheStreamInOrder) {
  // Bytes from the device that the program never reads.
  ASSERT_TRUE(peer.SendAll(std::vector<std::uint8_t>(64 * 1024, 7)));
  const std::vector<std::uint8_t> last = test::Bytes("the last message");
  ASSERT_TRUE(transport->Write(last.data(), static_cast<std::uint32_t>(last.size())));
  std::thread closing([this] { EXPECT_TRUE(transport->Close()); });
  EXPECT_EQ(peer.ReceiveExactly(last.size()), last);
  std::uint8_t end[1];
  EXPECT_EQ(recv(peer.fd(), end, sizeof end, 0), 0) << "the end of the stream";
  // The device goes on writing a little while: a reset would show now.
  pollfd item{peer.fd(), 0, 0};
  EXPECT_EQ(poll(&item, 1, 300), 0) << "events " << item.revents;
  EXPECT_TRUE(peer.SendAll(std::vector<std::uint8_t>(1000, 7)));
  peer.Reset();  // the device ends its side; the close completes
  closing.join();
}

TEST(TcpDevice, ARefusedConnectionGivesTheError) {
  Listener listener;
  std::uint16_t port = listener.port();
  listener.Close();
  SystemError error = 0;
  EXPECT_FALSE(platform::OpenTcpDevice("127.0.0.1", port, 5000, &error));
  EXPECT_EQ(error, ECONNREFUSED);
}

// Runs `device` behind an accepted connection: messages from the program are handed to it
// and whatever it queues goes back, until the program hangs up.
void ServeDevice(Socket connection, std::shared_ptr<test::FakeAdbDevice> device) {
  for (;;) {
    std::vector<std::uint8_t> header = connection.ReceiveExactly(kAdbHeaderSize);
    if (header.size() != kAdbHeaderSize) return;
    device->Write(header.data(), kAdbHeaderSize);
    std::uint32_t length = DecodeAdbHeader(header.data()).data_length;
    if (length) {
      std::vector<std::uint8_t> payload = connection.ReceiveExactly(length);
      if (payload.size() != length) return;
      device->Write(payload.data(), length);
    }
    std::uint8_t buffer[8192];
    std::uint32_t count = 0;
    while (device->Read(buffer, sizeof buffer, &count) && count > 0)
      if (!connection.SendAll({buffer, buffer + count})) return;
  }
}

TEST(TcpDevice, ConnectsHandshakesAndProvisionsOverLoopback) {
  ResetProcessState();
  ResetAndroidDevice();
  test::RecordPauses();
  RecordingUi ui;
  test::FakeAndroidPlatform platform;
  platform.tcp_open = [](const std::string& host, std::uint16_t port, std::uint32_t timeout,
                         SystemError* error) {
    return platform::OpenTcpDevice(host, port, timeout, error);
  };
  Listener listener;
  auto device = std::make_shared<test::FakeAdbDevice>();
  device->installed = {"kavlen.android"};
  device->silent_reads_before_unplug = 1 << 30;
  std::thread server([&] { ServeDevice(listener.Accept(), device); });

  AndroidDeviceAddress = "127.0.0.1:" + std::to_string(listener.port());
  bool connected = ConnectAndroidDevice() && AdbHandshake();
  bool refused_first = connected && !OpenRelayStream();
  bool started = connected && ProbeAndStartApp();
  bool relay = connected && OpenRelayStream();
  bool wrote = relay && AdbWrite(test::Bytes("hello").data(), 5);
  EXPECT_TRUE(CloseAndroidDevice());
  server.join();
  AndroidDeviceAddress.clear();
  SetAndroidPause(nullptr);

  EXPECT_TRUE(connected);
  EXPECT_TRUE(refused_first);
  EXPECT_TRUE(started);
  EXPECT_TRUE(relay);
  EXPECT_TRUE(wrote);
  EXPECT_EQ(device->Started(), std::vector<std::string>{"kavlen.android"});
  std::vector<test::HostMessage> writes = device->MessagesOf(kAdbWrte);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().PayloadText(), "hello");
  EXPECT_TRUE(device->Faults().empty());
}

}  // namespace
}  // namespace kavlen
