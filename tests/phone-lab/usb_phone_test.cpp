// The USB phone as a host controller sees it: its descriptors, the OUT transfers that end only
// on a short or zero-length packet, the IN transfers cut from the phone's ADB messages, and
// unplugging, claims and cancelling as usbfs reports them.
#include "tools/phone-lab/usb_phone.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tools/phone-lab/adb_wire.h"

namespace phonelab {
namespace {

constexpr std::uint64_t kHost = 1;
constexpr std::uint64_t kOther = 2;

// One ADB message from the phone: a WRTE whose payload is `payload`.
std::string Message(const std::string& payload) {
  return EncodeMessage(kWrte, 7, 9, payload, kVersionSkipChecksum);
}

std::vector<std::uint8_t> Filled(std::size_t size, std::uint8_t value = 0x5a) {
  return std::vector<std::uint8_t>(size, value);
}

struct Interface {
  std::uint8_t number, klass, subclass, protocol;
  std::vector<std::pair<std::uint8_t, std::uint16_t>> endpoints;  // address, packet size
};

// The interfaces the configuration descriptor lists, walked as a host does.
std::vector<Interface> InterfacesIn(const std::vector<std::uint8_t>& all) {
  std::vector<Interface> found;
  std::size_t at = all[0];  // past the device descriptor
  EXPECT_EQ(all[at + 1], 2);
  EXPECT_EQ(static_cast<std::size_t>(all[at + 2] | all[at + 3] << 8), all.size() - at);
  at += all[at];
  while (at < all.size()) {
    if (all[at + 1] == 4) {
      found.push_back({all[at + 2], all[at + 5], all[at + 6], all[at + 7], {}});
    } else if (all[at + 1] == 5) {
      found.back().endpoints.push_back(
          {all[at + 2], static_cast<std::uint16_t>(all[at + 4] | all[at + 5] << 8)});
    }
    at += all[at];
  }
  return found;
}

TEST(UsbPhoneTest, DescriptorsOfAPhoneWithUsbDebugging) {
  const std::vector<std::uint8_t> expected = {
      // Device: USB 2.0, class per interface, 64-byte control pipe, vendor 4b56 product 0adb,
      // release 1.00, strings 1-3 (manufacturer, product, serial), one configuration.
      18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x56, 0x4b, 0xdb, 0x0a, 0x00, 0x01, 1, 2, 3, 1,
      // Configuration 1: 32 bytes in all, one interface, bus powered, 500 mA.
      9, 2, 32, 0, 1, 1, 0, 0x80, 250,
      // Interface 0: two endpoints, class ff subclass 42 protocol 01 (ADB), string 4.
      9, 4, 0, 0, 2, 0xff, 0x42, 0x01, 4,
      // Bulk IN 0x81 and bulk OUT 0x01, 512-byte packets.
      7, 5, 0x81, 2, 0x00, 0x02, 0, 7, 5, 0x01, 2, 0x00, 0x02, 0};
  EXPECT_EQ(UsbPhoneDescriptors({}), expected);
}

TEST(UsbPhoneTest, TheKindsOfPhoneListTheirInterfaces) {
  struct Case {
    const char* name;
    UsbPhoneOptions options;
    std::vector<Interface> interfaces;
  };
  UsbPhoneOptions full, mtp, off;
  full.high_speed = false;
  mtp.mtp_first = true;
  off.adb = false;
  const std::vector<Case> cases = {
      {"full speed", full, {{0, 0xff, 0x42, 0x01, {{0x81, 64}, {0x01, 64}}}}},
      {"MTP first",
       mtp,
       {{0, 0x06, 0x01, 0x01, {{0x81, 512}, {0x01, 512}, {0x82, 28}}},
        {1, 0xff, 0x42, 0x01, {{0x83, 512}, {0x02, 512}}}}},
      {"no ADB", off, {{0, 0x06, 0x01, 0x01, {{0x81, 512}, {0x01, 512}, {0x82, 28}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Interface> found = InterfacesIn(UsbPhoneDescriptors(c.options));
    ASSERT_EQ(found.size(), c.interfaces.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].number, c.interfaces[i].number);
      EXPECT_EQ(found[i].klass, c.interfaces[i].klass);
      EXPECT_EQ(found[i].subclass, c.interfaces[i].subclass);
      EXPECT_EQ(found[i].protocol, c.interfaces[i].protocol);
      EXPECT_EQ(found[i].endpoints, c.interfaces[i].endpoints);
    }
  }
}

// An OUT transfer ends with a packet shorter than the pipe's, or with a full phone read buffer;
// until then the phone's ADB sees none of it.
TEST(UsbPhoneTest, OutTransfersEndOnAShortOrZeroLengthPacket) {
  struct Case {
    const char* name;
    bool high_speed;
    std::vector<std::uint32_t> urbs;           // lengths, in order
    std::vector<std::size_t> delivered_after;  // bytes the phone has read after each
  };
  const std::vector<Case> cases = {
      {"a header is short", true, {24}, {24}},
      {"whole packets wait for the zero-length packet", true, {4096, 0}, {0, 4096}},
      {"a short packet after whole ones ends them all", true, {512, 100}, {0, 612}},
      {"without a zero-length packet the next message carries it", true, {512, 24}, {0, 536}},
      {"a full read buffer ends the transfer", true, {16384}, {16384}},
      {"a full read buffer, then the rest waits", true, {16384 + 512}, {16384}},
      {"full speed packets are 64 bytes", false, {64, 65}, {0, 129}},
      {"a bare zero-length packet is nothing to read", true, {0}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbPhoneOptions options;
    options.high_speed = c.high_speed;
    UsbPhone phone(options);
    std::size_t delivered = 0, written = 0;
    for (std::size_t i = 0; i < c.urbs.size(); ++i) {
      std::vector<std::uint8_t> data = Filled(c.urbs[i], static_cast<std::uint8_t>(i + 1));
      ASSERT_EQ(phone.Submit(kHost, 100 + i, kUrbBulk, 0x01, c.urbs[i], data.data()), 0);
      written += c.urbs[i];
      delivered += phone.TakeForPhone().size();
      EXPECT_EQ(delivered, c.delivered_after[i]) << "after URB " << i;
      EXPECT_EQ(phone.held_out_bytes(), written - delivered) << "after URB " << i;
      UrbResult done;
      ASSERT_EQ(phone.Reap(kHost, &done), 0);  // the phone took the bytes: the URB completes
      EXPECT_EQ(done.urb, 100 + i);
      EXPECT_EQ(done.status, 0);
      EXPECT_EQ(done.actual_length, c.urbs[i]);
    }
  }
}

TEST(UsbPhoneTest, OutBytesReachThePhoneInOrder) {
  UsbPhone phone({});
  std::string sent;
  for (std::uint32_t length : {24u, 512u, 0u, 24u, 1000u}) {
    std::vector<std::uint8_t> data(length);
    for (std::uint32_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(sent.size() + i);
    sent.append(data.begin(), data.end());
    ASSERT_EQ(phone.Submit(kHost, length, kUrbBulk, 0x01, length, data.data()), 0);
  }
  EXPECT_EQ(phone.TakeForPhone(), sent);
}

// What the phone's ADB sends goes as two transfers per message, header then payload, into the
// host's IN URBs in the order they were submitted.
TEST(UsbPhoneTest, InTransfersAreHeaderThenPayload) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::vector<std::uint32_t> urbs;  // IN URB lengths, submitted before the message comes
    std::vector<std::pair<int, std::uint32_t>> results;  // status, length of each
  };
  const std::vector<Case> cases = {
      {"header and a short payload", 5, {512, 512}, {{0, 24}, {0, 5}}},
      {"a header alone", 0, {512, 512}, {{0, 24}}},
      {"exact sizes, as the program asks", 100, {24, 100}, {{0, 24}, {0, 100}}},
      {"a payload over whole-packet URBs", 1024, {512, 512, 512}, {{0, 24}, {0, 512}, {0, 512}}},
      {"a URB that is no whole number of packets overflows",
       1024,
       {512, 1000},
       {{0, 24}, {-EOVERFLOW, 512}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbPhone phone({});
    for (std::size_t i = 0; i < c.urbs.size(); ++i)
      ASSERT_EQ(phone.Submit(kHost, 200 + i, kUrbBulk, 0x81, c.urbs[i], nullptr), 0);
    UrbResult none;
    EXPECT_EQ(phone.Reap(kHost, &none), -EAGAIN);  // nothing has come from the phone yet
    EXPECT_FALSE(phone.Reapable());
    std::string payload(c.payload, 'p');
    std::string message = Message(payload);
    ASSERT_TRUE(
        phone.FromPhone(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    std::string received;
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      UrbResult done;
      ASSERT_EQ(phone.Reap(kHost, &done), 0) << "result " << i;
      EXPECT_EQ(done.urb, 200 + i);
      EXPECT_EQ(done.status, c.results[i].first);
      EXPECT_EQ(done.actual_length, c.results[i].second);
      EXPECT_EQ(done.data.size(), done.actual_length);
      received.append(done.data.begin(), done.data.end());
    }
    if (c.results.back().first == 0) {
      EXPECT_EQ(received, message);
    }
    UrbResult more;
    EXPECT_EQ(phone.Reap(kHost, &more), -EAGAIN);
  }
}

TEST(UsbPhoneTest, MessagesArrivingInPiecesWaitToBeWhole) {
  UsbPhone phone({});
  ASSERT_EQ(phone.Submit(kHost, 1, kUrbBulk, 0x81, 512, nullptr), 0);
  std::string message = Message("hello") + Message("world!");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  ASSERT_TRUE(phone.FromPhone(bytes, 10));  // part of the first header
  EXPECT_FALSE(phone.Reapable());
  ASSERT_TRUE(phone.FromPhone(bytes + 10, 18));  // the header whole, 4 of 5 payload bytes
  EXPECT_FALSE(phone.Reapable());                // the message is not whole yet
  ASSERT_TRUE(phone.FromPhone(bytes + 28, message.size() - 28));
  UrbResult done;
  ASSERT_EQ(phone.Reap(kHost, &done), 0);
  EXPECT_EQ(done.actual_length, 24u);
  EXPECT_EQ(phone.waiting_transfers(), 3u);  // "hello", then the second header and payload
}

TEST(UsbPhoneTest, AnAbsurdPayloadLengthBreaksTheStream) {
  UsbPhone phone({});
  unsigned char header[kHeaderSize];
  Header h;
  h.command = kWrte;
  h.data_length = kLargestMessage + 1;
  EncodeHeader(h, header);
  EXPECT_FALSE(phone.FromPhone(header, sizeof header));
}

TEST(UsbPhoneTest, UnpluggingEndsPendingUrbsThenEveryRequestFails) {
  UsbPhone phone({});
  ASSERT_EQ(phone.Claim(kHost, 0), 0);
  ASSERT_EQ(phone.Submit(kHost, 1, kUrbBulk, 0x81, 512, nullptr), 0);
  ASSERT_EQ(phone.Submit(kHost, 2, kUrbBulk, 0x81, 512, nullptr), 0);
  phone.Unplug();
  EXPECT_TRUE(phone.Reapable());
  for (std::uint64_t urb : {1u, 2u}) {
    UrbResult done;
    ASSERT_EQ(phone.Reap(kHost, &done), 0);
    EXPECT_EQ(done.urb, urb);
    EXPECT_EQ(done.status, -ESHUTDOWN);
    EXPECT_EQ(done.actual_length, 0u);
  }
  UrbResult none;
  EXPECT_EQ(phone.Reap(kHost, &none), -ENODEV);
  std::vector<std::uint8_t> header = Filled(24);
  EXPECT_EQ(phone.Submit(kHost, 3, kUrbBulk, 0x01, 24, header.data()), -ENODEV);
  EXPECT_EQ(phone.Claim(kHost, 0), -ENODEV);
  EXPECT_EQ(phone.Release(kHost, 0), -ENODEV);
  EXPECT_EQ(phone.Discard(kHost, 1), -ENODEV);
}

TEST(UsbPhoneTest, AnInterfaceIsClaimedByOneFileAtATime) {
  UsbPhone phone({});
  std::vector<std::uint8_t> header = Filled(24);
  EXPECT_EQ(phone.Claim(kOther, 0), 0);
  EXPECT_EQ(phone.Claim(kOther, 0), 0);  // again by its holder: no change
  EXPECT_EQ(phone.Claim(kHost, 0), -EBUSY);
  EXPECT_EQ(phone.Submit(kHost, 1, kUrbBulk, 0x01, 24, header.data()), -EBUSY);
  EXPECT_EQ(phone.Release(kHost, 0), -EINVAL);
  EXPECT_EQ(phone.Claim(kHost, 3), -ENOENT);
  phone.Forget(kOther);  // the holder closed its file (or was ended)
  EXPECT_EQ(phone.Claim(kHost, 0), 0);
  EXPECT_EQ(phone.Submit(kHost, 1, kUrbBulk, 0x01, 24, header.data()), 0);
  EXPECT_EQ(phone.Release(kHost, 0), 0);
}

TEST(UsbPhoneTest, APendingUrbIsDiscardedACompletedOneIsNot) {
  UsbPhone phone({});
  ASSERT_EQ(phone.Submit(kHost, 1, kUrbBulk, 0x81, 512, nullptr), 0);
  EXPECT_EQ(phone.Discard(kHost, 1), 0);
  UrbResult done;
  ASSERT_EQ(phone.Reap(kHost, &done), 0);
  EXPECT_EQ(done.status, -ENOENT);
  // A URB that has completed waits to be reaped: discarding it fails, and it keeps its data.
  ASSERT_EQ(phone.Submit(kHost, 2, kUrbBulk, 0x81, 512, nullptr), 0);
  std::string message = Message("");
  ASSERT_TRUE(
      phone.FromPhone(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  EXPECT_EQ(phone.Discard(kHost, 2), -EINVAL);
  ASSERT_EQ(phone.Reap(kHost, &done), 0);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.actual_length, 24u);
  EXPECT_EQ(phone.Discard(kHost, 99), -EINVAL);
}

TEST(UsbPhoneTest, TheControlPipeAnswersStandardRequests) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> setup;
    int status;
    std::vector<std::uint8_t> data;
  };
  UsbPhoneOptions options;
  options.serial = "AB1";
  std::vector<std::uint8_t> all = UsbPhoneDescriptors(options);
  const std::vector<Case> cases = {
      {"device descriptor", {0x80, 6, 0, 1, 0, 0, 18, 0}, 0, {all.begin(), all.begin() + 18}},
      {"first 9 bytes of the configuration",
       {0x80, 6, 0, 2, 0, 0, 9, 0},
       0,
       {all.begin() + 18, all.begin() + 27}},
      {"languages", {0x80, 6, 0, 3, 0, 0, 255, 0}, 0, {4, 3, 0x09, 0x04}},
      {"serial number", {0x80, 6, 3, 3, 0x09, 0x04, 255, 0}, 0, {8, 3, 'A', 0, 'B', 0, '1', 0}},
      {"a string it has not", {0x80, 6, 9, 3, 0x09, 0x04, 255, 0}, -EPIPE, {}},
      {"set configuration", {0x00, 9, 1, 0, 0, 0, 0, 0}, 0, {}},
      {"a vendor request", {0xc0, 0x33, 0, 0, 0, 0, 2, 0}, -EPIPE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbPhone phone(options);
    std::vector<std::uint8_t> buffer = c.setup;
    buffer.resize(8 + 255);
    ASSERT_EQ(phone.Submit(kHost, 5, kUrbControl, 0, static_cast<std::uint32_t>(buffer.size()),
                           buffer.data()),
              0);
    UrbResult done;
    ASSERT_EQ(phone.Reap(kHost, &done), 0);
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.data, c.data);
    EXPECT_EQ(done.actual_length, c.data.size());
  }
}

TEST(UsbPhoneTest, OtherFunctionsPipesTakeWritesAndStaySilent) {
  UsbPhoneOptions options;
  options.mtp_first = true;
  UsbPhone phone(options);
  std::vector<std::uint8_t> data = Filled(10);
  ASSERT_EQ(phone.Submit(kHost, 1, kUrbBulk, 0x01, 10, data.data()), 0);  // MTP OUT
  ASSERT_EQ(phone.Submit(kHost, 2, kUrbBulk, 0x81, 512, nullptr), 0);     // MTP IN
  EXPECT_EQ(phone.TakeForPhone(), "");  // nothing of it reaches the phone's ADB
  UrbResult done;
  ASSERT_EQ(phone.Reap(kHost, &done), 0);
  EXPECT_EQ(done.urb, 1u);
  EXPECT_EQ(phone.Reap(kHost, &done), -EAGAIN);
  EXPECT_EQ(phone.Submit(kHost, 3, kUrbBulk, 0x85, 512, nullptr), -ENOENT);  // no such pipe
  ASSERT_EQ(phone.Submit(kHost, 4, kUrbBulk, 0x02, 10, data.data()), 0);     // ADB OUT
  EXPECT_EQ(phone.TakeForPhone().size(), 10u);
}

}  // namespace
}  // namespace phonelab
