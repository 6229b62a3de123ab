// Bytes waiting to go somewhere: appended at the back, taken from the front, with room made in
// place so that a socket can read straight into the queue. The storage is reused; storage past
// the queue's kept capacity is given back once it empties, so that an idle connection costs no
// memory. Room is never cleared: a socket writes it before anything reads it, and clearing a
// read's worth of room for every 1-byte message was most of a round trip's time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kavlen::phone {

class ByteQueue {
 public:
  static constexpr std::size_t kDefaultKeptCapacity = 64 * 1024;

  // `kept_capacity`: storage kept when the queue empties. A queue that reserves large room for
  // every read keeps at least that much, or each read would allocate it again.
  explicit ByteQueue(std::size_t kept_capacity = kDefaultKeptCapacity)
      : kept_capacity_(kept_capacity) {}

  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  const std::uint8_t* data() const { return buffer_.get() + head_; }
  std::size_t capacity() const { return capacity_; }

  // Room for `n` more bytes at the back: write at most `n` there, then Commit what was written.
  std::uint8_t* Reserve(std::size_t n);
  void Commit(std::size_t n) { tail_ += n; }
  void Append(const std::uint8_t* bytes, std::size_t n);
  // Takes `n` bytes (at most size()) off the front.
  void Consume(std::size_t n);
  void Clear();

 private:
  std::size_t kept_capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;  // first byte held
  std::size_t tail_ = 0;  // one past the last byte held
};

}  // namespace kavlen::phone
