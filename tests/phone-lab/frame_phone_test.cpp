// The phone application of the LinkFrame links, between a stream socket (the link) and a
// packet socket standing where the phone's TUN device stands: one packet per read and write.
#include "tools/phone-lab/frame_phone.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace phonelab {
namespace {

constexpr int kWaitMs = 10000;

std::string Frame(const std::string& packet) {
  std::uint32_t n = static_cast<std::uint32_t>(packet.size());
  std::string frame{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 24)};
  return frame + packet;
}

std::string Packet(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kWaitMs) == 1;
}

class FramePhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int stream[2], device[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, device), 0);
    link_ = stream[0];
    phone_stream_ = stream[1];
    kernel_ = device[0];
    phone_device_ = device[1];
    phone_ = std::make_unique<FramePhone>(phone_device_, [](const std::string&) {});
    ended_ = std::async(std::launch::async, [this] { return phone_->Run(phone_stream_); });
  }
  void TearDown() override {
    phone_->Stop();
    if (ended_.valid()) ended_.wait();
    for (int fd : {link_, phone_stream_, kernel_, phone_device_})
      if (fd >= 0) close(fd);
  }
  // The next packet the phone handed to its device, or "" after the wait.
  std::string DevicePacket() {
    if (!Readable(kernel_)) return "";
    std::string packet(1 << 18, '\0');
    ssize_t got = read(kernel_, packet.data(), packet.size());
    packet.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return packet;
  }
  // `size` bytes from the link's end of the stream.
  std::string LinkBytes(std::size_t size) {
    std::string bytes;
    while (bytes.size() < size && Readable(link_)) {
      char chunk[4096];
      ssize_t got = read(link_, chunk, std::min(sizeof chunk, size - bytes.size()));
      if (got <= 0) break;
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(write(link_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The phone's count of packets handed to its device, once it reaches `count` or after the
  // wait: the phone counts a packet just after its write, which the test may read first.
  std::uint64_t PacketsToDevice(std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (phone_->packets_to_device() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return phone_->packets_to_device();
  }
  FramePhone::End Ended() {
    EXPECT_EQ(ended_.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    return ended_.get();
  }

  int link_ = -1, phone_stream_ = -1, kernel_ = -1, phone_device_ = -1;
  std::unique_ptr<FramePhone> phone_;
  std::future<FramePhone::End> ended_;
};

TEST_F(FramePhoneTest, CutsFramesHoweverTheStreamDeliversThem) {
  const std::string a = Packet(60, 'a'), b = Packet(1500, 'b'), c = Packet(20, 'c');
  // A frame split down to single bytes, then two frames and an empty one in one write.
  for (char byte : Frame(a)) Send(std::string(1, byte));
  Send(Frame(b) + Frame("") + Frame(c));
  EXPECT_EQ(DevicePacket(), a);
  EXPECT_EQ(DevicePacket(), b);
  EXPECT_EQ(DevicePacket(), c);  // the empty frame carried no packet
  EXPECT_EQ(PacketsToDevice(3), 3u);
}

TEST_F(FramePhoneTest, FramesEveryPacketOfTheDevice) {
  const std::vector<std::string> packets = {Packet(40, 'x'), Packet(65535, 'y'), Packet(1, 'z')};
  std::string expected;
  for (const std::string& p : packets) {
    ASSERT_EQ(write(kernel_, p.data(), p.size()), static_cast<ssize_t>(p.size()));
    expected += Frame(p);
  }
  EXPECT_EQ(LinkBytes(expected.size()), expected);
}

TEST_F(FramePhoneTest, AFrameBeyondTheBoundEndsTheStream) {
  Send(std::string("\x01\x00\x10\x00", 4));  // 1 MiB + 1
  EXPECT_EQ(Ended(), FramePhone::End::kFrameTooLarge);
}

TEST_F(FramePhoneTest, ALargeFrameBelowTheBoundIsDelivered) {
  // Bigger than the reassembler's first buffer: it grows to the frame.
  const std::string big = Packet(110000, 'q');
  Send(Frame(big));
  std::string got = DevicePacket();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  Send(Frame("after"));
  EXPECT_EQ(DevicePacket(), "after");
}

TEST_F(FramePhoneTest, TheOtherEndClosingEndsTheStream) {
  Send(Frame("last"));
  EXPECT_EQ(DevicePacket(), "last");
  close(link_);
  link_ = -1;
  EXPECT_EQ(Ended(), FramePhone::End::kStreamClosed);
}

TEST_F(FramePhoneTest, StopEndsARunningStream) {
  phone_->Stop();
  EXPECT_EQ(Ended(), FramePhone::End::kStopped);
}

}  // namespace
}  // namespace phonelab
