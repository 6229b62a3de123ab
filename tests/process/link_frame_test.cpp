/*
 * Checks the framing of packets on a byte stream, a four-byte count followed by that many bytes,
 * and the reassembler that undoes it. The tests build streams with Frame, feed them in pieces of
 * varying size through Append or through Space and Commit, and compare what Drain takes out with
 * the original packets. Partial frames must survive between reads, and counts beyond the bound
 * must be refused from the header alone.
 */
#include "process/link_frame.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace kavlen {
namespace {

std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& packet) {
  std::vector<std::uint8_t> f(4 + packet.size());
  PutFrameCount(f.data(), static_cast<std::uint32_t>(packet.size()));
  std::copy(packet.begin(), packet.end(), f.begin() + 4);
  return f;
}

// Counts up from `seed` and wraps after 255, so a lost, repeated or shifted byte shows up in a
// comparison: Bytes(3, 9) is 9, 10, 11.
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), seed);
  return v;
}

// Copies each packet before asking for the next, so the results do not depend on how long `p`
// stays valid. It stops at kNeedMore and kTooLarge alike; a test that must tell them apart calls
// Next itself.
std::vector<std::vector<std::uint8_t>> Drain(LinkFrameReassembler& r) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::uint8_t* p;
  std::uint32_t n;
  while (r.Next(&p, &n) == LinkFrameReassembler::Result::kPacket) out.emplace_back(p, p + n);
  return out;
}

TEST(LinkFrameTest, CountIsLittleEndianAndExcludesItself) {
  // 0x0102 is 258, so swapped bytes would show; the whole frame is 262 bytes long.
  std::vector<std::uint8_t> f = Frame(Bytes(0x0102, 0));
  EXPECT_EQ(f[0], 0x02);
  EXPECT_EQ(f[1], 0x01);
  EXPECT_EQ(f[2], 0x00);
  EXPECT_EQ(f[3], 0x00);
  EXPECT_EQ(f.size(), 0x0102u + 4);
}

TEST(LinkFrameTest, ReassemblesFramesWhateverTheReadBoundaries) {
  // The empty packet must come out as a packet too, not be taken for missing data. The 200000-byte
  // one is larger than the 65536-byte reads and has to be gathered over several.
  std::vector<std::vector<std::uint8_t>> packets = {Bytes(40, 1), Bytes(1500, 7), Bytes(0, 0),
                                                    Bytes(3, 9), Bytes(200000, 3)};
  std::vector<std::uint8_t> stream;
  for (auto& p : packets) {
    auto f = Frame(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // The same stream cut into reads of many sizes, down to one byte at a time.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{1499},
                            std::size_t{65536}, stream.size()}) {
    SCOPED_TRACE(chunk);
    LinkFrameReassembler r;
    std::vector<std::vector<std::uint8_t>> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      std::uint32_t n = static_cast<std::uint32_t>(std::min(chunk, stream.size() - at));
      r.Append(stream.data() + at, n);
      for (auto& p : Drain(r)) got.push_back(p);
    }
    EXPECT_EQ(got, packets);
    // The stream ends on a frame boundary, so nothing may be left over.
    EXPECT_EQ(r.held(), 0u);
  }
}

TEST(LinkFrameTest, ReadingStraightIntoTheBufferKeepsATrailingPartialFrame) {
  LinkFrameReassembler r;
  auto a = Frame(Bytes(10, 1));
  auto b = Frame(Bytes(20, 2));
  std::vector<std::uint8_t> stream = a;
  // Seven bytes of the second frame: its whole count and 3 of its 20 packet bytes.
  stream.insert(stream.end(), b.begin(), b.begin() + 7);
  // Space gives room to write into, and Commit then says how many bytes were really put there, as
  // a read from a descriptor would.
  std::copy(stream.begin(), stream.end(), r.Space(static_cast<std::uint32_t>(stream.size())));
  r.Commit(static_cast<std::uint32_t>(stream.size()));
  auto first = Drain(r);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], Bytes(10, 1));
  EXPECT_EQ(r.held(), 7u);
  // The remaining 17 of 24 bytes complete the frame, which works only if the 7 held ones were kept
  // in place and in order.
  r.Append(b.data() + 7, static_cast<std::uint32_t>(b.size() - 7));
  auto second = Drain(r);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], Bytes(20, 2));
}

TEST(LinkFrameTest, GrowsToTheFrameButRefusesACountPastTheBound) {
  LinkFrameReassembler r;
  std::uint8_t header[4];
  PutFrameCount(header, 300000);
  r.Append(header, 4);
  const std::uint8_t* p;
  std::uint32_t n;
  EXPECT_EQ(r.Next(&p, &n), LinkFrameReassembler::Result::kNeedMore);
  // The header alone makes the buffer grow to the entire frame: 300000 bytes plus 4 for the count.
  EXPECT_GE(r.capacity(), 300004u);

  LinkFrameReassembler bounded;
  // One past the bound is the smallest count that must be refused.
  PutFrameCount(header, kLinkFrameMaxCount + 1);
  bounded.Append(header, 4);
  EXPECT_EQ(bounded.Next(&p, &n), LinkFrameReassembler::Result::kTooLarge);
  // The refusal must come before any memory is set aside for the claimed size.
  EXPECT_LT(bounded.capacity(), std::size_t{kLinkFrameMaxCount});
  // The largest count: adding the 4 header bytes in 32 bits would wrap to 3 and look like a tiny
  // frame.
  PutFrameCount(header, 0xFFFFFFFFu);
  LinkFrameReassembler huge;
  huge.Append(header, 4);
  EXPECT_EQ(huge.Next(&p, &n), LinkFrameReassembler::Result::kTooLarge);
}

TEST(LinkFrameTest, RandomStreamsRoundTrip) {
  // A fixed seed, so a failing round can be run again with the same build.
  std::mt19937 rng(1234);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::uint8_t> stream;
    int count = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < count; ++i) {
      // Sizes run from 0 to 4999, so empty packets can occur here as well.
      auto p = Bytes(rng() % 5000, static_cast<std::uint8_t>(rng()));
      auto f = Frame(p);
      stream.insert(stream.end(), f.begin(), f.end());
      packets.push_back(std::move(p));
    }
    LinkFrameReassembler r;
    std::vector<std::vector<std::uint8_t>> got;
    std::size_t at = 0;
    while (at < stream.size()) {
      // Each read is 1 to 3000 bytes, never 0, so the loop always advances; the minimum trims the
      // last one to what is left.
      std::uint32_t n =
          static_cast<std::uint32_t>(std::min<std::size_t>(1 + rng() % 3000, stream.size() - at));
      std::copy(stream.begin() + at, stream.begin() + at + n, r.Space(n));
      r.Commit(n);
      at += n;
      for (auto& p : Drain(r)) got.push_back(p);
    }
    ASSERT_EQ(got, packets) << "round " << round;
  }
}

}  // namespace
}  // namespace kavlen
