// The Linux layers' translations that need no radio: a service record as BlueZ gives it, and
// the COM port on a tty (a pseudo-terminal) with the port's raw mode and read time-out.
#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "bluetooth/bluetooth_host_linux.h"
#include "bluetooth/bluez_linux.h"
#include "bluetooth/serial_linux.h"
#include "bluetooth/serial_port.h"
#include "process/state.h"

namespace kavlen {
namespace {

// A record as a phone's SDP server describes an RFCOMM service: L2CAP, then RFCOMM with the
// channel, and the service's name (none when `name` is null).
sdp_record_t* ServiceRecord(const char* name, int channel) {
  sdp_record_t* record = sdp_record_alloc();
  uuid_t l2cap_uuid, rfcomm_uuid;
  sdp_uuid16_create(&l2cap_uuid, L2CAP_UUID);
  sdp_uuid16_create(&rfcomm_uuid, RFCOMM_UUID);
  sdp_list_t* l2cap = sdp_list_append(nullptr, &l2cap_uuid);
  sdp_list_t* protocols = sdp_list_append(nullptr, l2cap);
  sdp_list_t* rfcomm = nullptr;
  sdp_data_t* channel_data = nullptr;
  if (channel >= 0) {
    auto value = static_cast<std::uint8_t>(channel);
    channel_data = sdp_data_alloc(SDP_UINT8, &value);
    rfcomm = sdp_list_append(nullptr, &rfcomm_uuid);
    sdp_list_append(rfcomm, channel_data);
    sdp_list_append(protocols, rfcomm);
  }
  sdp_list_t* access = sdp_list_append(nullptr, protocols);
  sdp_set_access_protos(record, access);
  // As a record read off the air holds it: the library's parser ends each string with a NUL,
  // which its own builder (sdp_set_info_attr) leaves out.
  if (name) {
    sdp_attr_add(record, SDP_ATTR_SVCNAME_PRIMARY,
                 sdp_data_alloc_with_length(SDP_TEXT_STR8, name, std::strlen(name) + 1));
  }
  sdp_list_free(l2cap, nullptr);
  if (rfcomm) sdp_list_free(rfcomm, nullptr);
  sdp_list_free(protocols, nullptr);
  sdp_list_free(access, nullptr);
  if (channel_data) sdp_data_free(channel_data);
  return record;
}

// A socket error the user can do something about comes with what to do, in Linux terms.
TEST(HostSocketsTest, SocketErrorsThatCanBeActedOnComeWithAdvice) {
  struct Case {
    int code;
    const char* says;  // part of the advice; null: none
  };
  const Case cases[] = {{ENODEV, "bluetoothctl power on"},
                        {ENETDOWN, "bluetoothctl power on"},
                        {EPERM, "cap_net_admin,cap_net_raw"},
                        {EACCES, "run it as root"},
                        {EHOSTDOWN, nullptr}};
  std::unique_ptr<SocketStack> stack = HostSocketStack(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::string advice = stack->ErrorAdvice(c.code);
    if (c.says)
      EXPECT_NE(advice.find(c.says), std::string::npos) << advice;
    else
      EXPECT_EQ(advice, "");
  }
}

TEST(BluezRecordTest, TheNameAndRfcommChannelAreTakenFromARecord) {
  struct Case {
    const char* name;
    int channel;  // -1: no RFCOMM protocol
    bool taken;
    const char* expected_name;
  };
  const Case cases[] = {
      {"Kavlen", 4, true, "Kavlen"},
      {"Serial Port", 30, true, "Serial Port"},
      {nullptr, 1, true, ""},
      {"L2CAP only", -1, false, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.expected_name);
    sdp_record_t* record = ServiceRecord(test.name, test.channel);
    HostService service;
    EXPECT_EQ(ParseServiceRecord(record, &service), test.taken);
    if (test.taken) {
      EXPECT_EQ(service.name, test.expected_name);
      EXPECT_EQ(service.channel, test.channel);
    }
    sdp_record_free(record);
  }
}

class PtyPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    char name[128] = {};
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
    SetComPortPath(42, path_);
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
    close(slave_);
  }
  int master_ = -1, slave_ = -1;
  std::string path_;
};

TEST_F(PtyPortTest, ThePortIsRawWithTheHundredMillisecondReadTimeOut) {
  std::unique_ptr<ComDevice> port = OpenComDevice("COM42");
  ASSERT_NE(port, nullptr);
  termios settings{};
  ASSERT_EQ(tcgetattr(slave_, &settings), 0);
  EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(settings.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
  EXPECT_EQ(settings.c_oflag & OPOST, 0u);
  EXPECT_EQ(settings.c_cc[VMIN], 0);
  EXPECT_EQ(settings.c_cc[VTIME], 1);

  // Every byte value crosses unchanged both ways: line ends, interrupt and end-of-file keys.
  std::uint8_t bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(write(master_, bytes, sizeof bytes), 256);
  std::uint8_t got[300];
  std::size_t total = 0;
  for (int reads = 0; total < 256 && reads < 100; ++reads) {
    std::int32_t n = port->Read(got + total, static_cast<std::uint32_t>(sizeof got - total));
    ASSERT_GE(n, 0);
    total += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(total, 256u);
  EXPECT_EQ(std::memcmp(got, bytes, 256), 0);
  ASSERT_TRUE(port->Write(bytes, sizeof bytes));
  std::uint8_t back[256];
  std::size_t echoed = 0;
  while (echoed < 256) {
    ssize_t n = read(master_, back + echoed, 256 - echoed);
    ASSERT_GT(n, 0);
    echoed += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(std::memcmp(back, bytes, 256), 0);

  // Nothing waiting: the read ends with 0 bytes after about the time-out.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(port->Read(got, sizeof got), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

  // The other end gone: the read fails.
  close(master_);
  master_ = -1;
  EXPECT_EQ(port->Read(got, sizeof got), -1);
}

TEST_F(PtyPortTest, NamesMapToTtysAndANonTtyIsRefused) {
  EXPECT_EQ(ComPortPath("COM42"), path_);
  EXPECT_EQ(ComPortPath("COM7"), "/dev/rfcomm7");
  SetComPortFolder("/tmp/lab");
  EXPECT_EQ(ComPortPath("COM7"), "/tmp/lab/rfcomm7");
  SetComPortFolder("/dev");
  SetComPortPath(43, "/dev/null");
  EXPECT_EQ(OpenComDevice("COM43"), nullptr);
  EXPECT_EQ(OpenComDevice("COM99"), nullptr);  // no such tty
}

}  // namespace
}  // namespace kavlen
