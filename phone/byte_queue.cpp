#include "phone/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace kavlen::phone {

std::uint8_t* ByteQueue::Reserve(std::size_t n) {
  if (buffer_.size() - tail_ < n) {
    // Move what is held to the front first; grow only when that is not enough.
    if (head_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + head_, size());
      tail_ -= head_;
      head_ = 0;
    }
    if (buffer_.size() - tail_ < n) buffer_.resize(std::max(buffer_.size() * 2, tail_ + n));
  }
  return buffer_.data() + tail_;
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
  if (buffer_.size() > kKeptCapacity) std::vector<std::uint8_t>().swap(buffer_);
}

}  // namespace kavlen::phone
