// The program's reading of the phone lab's Bluetooth wire: each line as the lab writes it, and
// lines that are not of the wire.
#include "bluetooth/lab_wire.h"

#include <gtest/gtest.h>

namespace kavlen {
namespace {

// A parsed line comes back as a LabLine whose kind decides which fields count: three flags for a
// status, an address and text for a device, a number and text for a service or port, a number
// alone for an error.
TEST(LabWireTest, LinesOfTheWireAreRead) {
  std::optional<LabLine> status = ParseLabLine("status 1 0 1");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, LabLine::Kind::kStatus);
  EXPECT_TRUE(status->flags[0]);
  EXPECT_FALSE(status->flags[1]);
  EXPECT_TRUE(status->flags[2]);

  // Hex digits are read in either case. The text starts after the single blank behind the address,
  // so the two blanks before the 2 belong to the name.
  std::optional<LabLine> device = ParseLabLine("device 00:1a:7D:DA:71:0F Lab Phone  2");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->kind, LabLine::Kind::kDevice);
  EXPECT_EQ(device->address, (std::array<std::uint8_t, 6>{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x0F}));
  EXPECT_EQ(device->text, "Lab Phone  2");  // the rest of the line, blanks kept
  // A device without a name is still a device: the blank ends the address and the text is empty.
  std::optional<LabLine> unnamed = ParseLabLine("device 00:1A:7D:DA:71:01 ");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->text, "");

  std::optional<LabLine> service = ParseLabLine("service 4 Kavlen");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->number, 4u);
  EXPECT_EQ(service->text, "Kavlen");
  std::optional<LabLine> port = ParseLabLine("port 11 /dev/pts/3");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->kind, LabLine::Kind::kPort);
  EXPECT_EQ(port->number, 11u);
  EXPECT_EQ(port->text, "/dev/pts/3");
  std::optional<LabLine> error = ParseLabLine("error 111");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->number, 111u);
  for (const char* word : {"end", "connected", "closed"}) EXPECT_TRUE(ParseLabLine(word)) << word;
}

TEST(LabWireTest, LinesNotOfTheWireAreRefused) {
  const char* lines[] = {
      "",
      "status 1 1",
      "status 1 1 2",
      "status 1 1 1 1",
      "device 00:1A:7D:DA:71 Phone",
      "device 00:1A:7D:DA:71:0G Phone",
      "device 00-1A-7D-DA-71-01 Phone",
      "service 31 Kavlen",  // past the last RFCOMM channel
      "service -1 Kavlen",
      "service 99999999999 Kavlen",
      "port 256 /dev/pts/1",
      "port 3",
      "error",
      "error 1 2",
      "end now",
      "ended",
  };
  for (const char* line : lines) EXPECT_FALSE(ParseLabLine(line)) << line;
  EXPECT_FALSE(ParseLabLine(std::string(kLabLineMax + 1, 'x')));
  // The explicit length keeps the NUL inside the view. Without it the view would stop at "end",
  // which is a line of the wire and would be accepted.
  EXPECT_FALSE(ParseLabLine(std::string_view("end\0", 4)));
}

// Bytes are written in array order, each as two upper-case digits, so 0x0A keeps its leading zero.
TEST(LabWireTest, AddressesGoBothWays) {
  std::array<std::uint8_t, 6> address{0xFF, 0x00, 0x0A, 0xB0, 0x01, 0x99};
  EXPECT_EQ(FormatBdAddress(address), "FF:00:0A:B0:01:99");
  std::array<std::uint8_t, 6> again{};
  ASSERT_TRUE(ParseBdAddress(FormatBdAddress(address), &again));
  EXPECT_EQ(again, address);
}

}  // namespace
}  // namespace kavlen
