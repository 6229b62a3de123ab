#include "phone/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace kavlen::phone {

std::uint8_t* ByteQueue::Reserve(std::size_t n) {
  if (capacity_ - tail_ < n) {
    // Move what is held to the front first; grow only when that is not enough.
    if (head_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + head_, size());
      tail_ -= head_;
      head_ = 0;
    }
    if (capacity_ - tail_ < n) {
      const std::size_t grown = std::max(capacity_ * 2, tail_ + n);
      // Default-initialised: the room is written before it is read.
      std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[grown]);
      if (tail_ > 0) std::memcpy(larger.get(), buffer_.get(), tail_);
      buffer_ = std::move(larger);
      capacity_ = grown;
    }
  }
  return buffer_.get() + tail_;
}

void ByteQueue::Append(const std::uint8_t* bytes, std::size_t n) {
  if (n == 0) return;
  std::memcpy(Reserve(n), bytes, n);
  Commit(n);
}

void ByteQueue::Consume(std::size_t n) {
  head_ += std::min(n, size());
  if (head_ == tail_) Clear();
}

void ByteQueue::Clear() {
  head_ = tail_ = 0;
  if (capacity_ > kept_capacity_) {
    buffer_.reset();
    capacity_ = 0;
  }
}

}  // namespace kavlen::phone
