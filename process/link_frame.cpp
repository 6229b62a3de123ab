/*
 * Encodes the frame count and cuts a byte stream back into packets. Received bytes enter at
 * `filled_` and packets leave at `consumed_`, with consumed_ <= filled_ <= buffer size throughout.
 * Next only advances indexes when it returns a packet, which is why the pointer it gives out stays
 * good until the buffer is next moved or grown.
 */
#include "process/link_frame.h"

#include <cstring>

namespace kavlen {

// Shifts make the byte order independent of the host: 300 (0x12C) is stored as 2C 01 00 00.
void PutFrameCount(std::uint8_t* frame, std::uint32_t count) {
  frame[0] = static_cast<std::uint8_t>(count);
  frame[1] = static_cast<std::uint8_t>(count >> 8);
  frame[2] = static_cast<std::uint8_t>(count >> 16);
  frame[3] = static_cast<std::uint8_t>(count >> 24);
}

std::uint32_t GetFrameCount(const std::uint8_t* frame) {
  return static_cast<std::uint32_t>(frame[0]) | static_cast<std::uint32_t>(frame[1]) << 8 |
         static_cast<std::uint32_t>(frame[2]) << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
}

LinkFrameReassembler::LinkFrameReassembler() : buffer_(kReceiveBufferInitial) {}

void LinkFrameReassembler::Compact() {
  // Moves the unconsumed tail to the front; the ranges may overlap.
  if (consumed_ == 0) return;
  std::memmove(buffer_.data(), buffer_.data() + consumed_, filled_ - consumed_);
  filled_ -= consumed_;
  consumed_ = 0;
}

std::uint8_t* LinkFrameReassembler::Space(std::uint32_t wanted) {
  Compact();
  // Compacting first lets the space of consumed packets be reused before the buffer has to grow.
  if (buffer_.size() - filled_ < wanted) buffer_.resize(filled_ + wanted);
  return buffer_.data() + filled_;
}

void LinkFrameReassembler::Commit(std::uint32_t count) {
  // Clamped so that `filled_` cannot pass the end of the buffer.
  if (count > buffer_.size() - filled_)
    count = static_cast<std::uint32_t>(buffer_.size() - filled_);
  filled_ += count;
}

void LinkFrameReassembler::Append(const std::uint8_t* data, std::uint32_t count) {
  std::memcpy(Space(count), data, count);
  Commit(count);
}

LinkFrameReassembler::Result LinkFrameReassembler::Next(const std::uint8_t** packet,
                                                        std::uint32_t* length) {
  std::uint32_t available = filled_ - consumed_;
  if (available < kLinkFrameHeader) return Result::kNeedMore;
  std::uint32_t count = GetFrameCount(buffer_.data() + consumed_);
  if (count > kLinkFrameMaxCount) return Result::kTooLarge;
  // The header check above keeps this subtraction from wrapping. With 600 bytes held and a count
  // of 1500, 596 < 1500: nothing is consumed, and the header is read again next time.
  if (available - kLinkFrameHeader < count) {
    // Grow now so that the whole frame fits once its bytes arrive.
    Compact();
    if (buffer_.size() < count + kLinkFrameHeader) buffer_.resize(count + kLinkFrameHeader);
    return Result::kNeedMore;
  }
  *packet = buffer_.data() + consumed_ + kLinkFrameHeader;
  *length = count;
  consumed_ += kLinkFrameHeader + count;
  // Once drained, both indexes restart at zero, which saves a later move.
  if (consumed_ == filled_) consumed_ = filled_ = 0;
  return Result::kPacket;
}

void LinkFrameReassembler::Clear() {
  consumed_ = filled_ = 0;
}

}  // namespace kavlen
