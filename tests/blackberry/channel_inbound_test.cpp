// The bytes a Desktop Manager channel holds for the program: read in order, and storage that
// stays bounded while the program keeps reading a little behind the phone.
#include "blackberry/channel_inbound.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavlen {
namespace {

std::vector<std::uint8_t> Numbered(std::size_t size, std::size_t from) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((from + i) * 7);
  return bytes;
}

// A busy link: every message arrives while part of the last one is still unread. The program
// gets every byte once, in order, and storage never passes twice the held bytes plus the
// message that is being added.
TEST(ChannelInboundTest, AReaderAlwaysBehindGetsEveryByteInOrderAndStorageStaysBounded) {
  constexpr std::size_t kMessage = 1400;
  constexpr std::size_t kRead = 1399;  // one byte less than arrives each time
  constexpr int kMessages = 20000;     // 28 MB through the channel in all
  ChannelInbound inbound;
  std::size_t appended = 0, read = 0, most_stored = 0, most_held = 0;
  std::vector<std::uint8_t> out(kRead);
  for (int i = 0; i < kMessages; ++i) {
    std::vector<std::uint8_t> message = Numbered(kMessage, appended);
    inbound.Append(message.data(), message.size());
    appended += message.size();
    most_stored = std::max(most_stored, inbound.Stored());
    most_held = std::max(most_held, inbound.Held());
    std::size_t got = inbound.Take(out.data(), out.size());
    ASSERT_EQ(got, kRead);
    ASSERT_EQ(out, Numbered(kRead, read)) << "after " << read << " bytes";
    read += got;
  }
  EXPECT_EQ(inbound.Held(), appended - read);
  EXPECT_LE(most_stored, 2 * most_held + kMessage);
  EXPECT_LT(most_stored, appended / 100);
}

TEST(ChannelInboundTest, TakesWhatIsHeldAndNothingFromAnEmptyChannel) {
  ChannelInbound inbound;
  std::uint8_t out[8] = {};
  EXPECT_EQ(inbound.Take(out, sizeof out), 0u);
  const std::uint8_t message[] = {1, 2, 3};
  inbound.Append(message, sizeof message);
  EXPECT_EQ(inbound.Take(out, 2), 2u);
  EXPECT_EQ(inbound.Take(out + 2, sizeof out - 2), 1u);
  EXPECT_EQ(out[0] + out[1] * 10 + out[2] * 100, 321);
  EXPECT_EQ(inbound.Held(), 0u);
}

}  // namespace
}  // namespace kavlen
