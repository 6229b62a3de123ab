// Bytes waiting to go somewhere: appended at the back, taken from the front, with room made in
// place so that a socket can read straight into the queue. The storage is reused; a large one is
// given back once it empties, so that an idle connection costs no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavlen::phone {

class ByteQueue {
 public:
  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  const std::uint8_t* data() const { return buffer_.data() + head_; }

  // Room for `n` more bytes at the back: write at most `n` there, then Commit what was written.
  std::uint8_t* Reserve(std::size_t n);
  void Commit(std::size_t n) { tail_ += n; }
  void Append(const std::uint8_t* bytes, std::size_t n);
  // Takes `n` bytes (at most size()) off the front.
  void Consume(std::size_t n);
  void Clear();

 private:
  // Storage kept when the queue empties; more is given back.
  static constexpr std::size_t kKeptCapacity = 64 * 1024;

  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;  // first byte held
  std::size_t tail_ = 0;  // one past the last byte held
};

}  // namespace kavlen::phone
