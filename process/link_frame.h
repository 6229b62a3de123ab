// LinkFrame: a 4-byte little-endian count of the packet bytes that follow, then one IP packet.
// Frames follow each other with nothing between them.
#pragma once

#include <cstdint>
#include <vector>

namespace kavlen {

inline constexpr std::uint32_t kLinkFrameHeader = 4;
inline constexpr std::uint32_t kReceiveBufferInitial = 102400;
// The largest count a receiver accepts. A larger one cannot be an IP packet of any link and
// would make the buffer grow without end: the receiver drops the connection instead.
inline constexpr std::uint32_t kLinkFrameMaxCount = 1u << 20;

void PutFrameCount(std::uint8_t* frame, std::uint32_t count);
std::uint32_t GetFrameCount(const std::uint8_t* frame);

// Reassembles inbound LinkFrames from the bytes a link reads, one reassembler per link.
// Bytes are appended with Space()/Commit() (read straight into the buffer) or Append();
// Next() hands out each whole packet in order.
class LinkFrameReassembler {
 public:
  enum class Result { kPacket, kNeedMore, kTooLarge };

  LinkFrameReassembler();

  // Room for at least `wanted` more bytes; read into it, then Commit what arrived.
  std::uint8_t* Space(std::uint32_t wanted);
  void Commit(std::uint32_t count);
  void Append(const std::uint8_t* data, std::uint32_t count);

  // kPacket: `packet`/`length` point at the next packet inside the buffer, valid until the
  // next call. kTooLarge: the count exceeds kLinkFrameMaxCount; the link must be dropped.
  Result Next(const std::uint8_t** packet, std::uint32_t* length);

  void Clear();
  std::uint32_t held() const { return filled_ - consumed_; }
  std::size_t capacity() const { return buffer_.size(); }

 private:
  void Compact();
  std::vector<std::uint8_t> buffer_;
  std::uint32_t filled_ = 0;
  std::uint32_t consumed_ = 0;
};

}  // namespace kavlen
