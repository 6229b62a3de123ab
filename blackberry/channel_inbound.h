// What a Desktop Manager channel has received and the program has not read yet. The channel's
// event thread appends each data message at the back; the program reads from the front, often
// a little behind. The bytes already read are dropped once they are at least as many as those
// still held, so the storage stays within about twice the most ever held however long the
// program keeps lagging (clearing only when everything had been read let it grow for as long
// as the link was busy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavlen {

class ChannelInbound {
 public:
  void Append(const std::uint8_t* data, std::size_t count);
  // Copies up to `capacity` of the oldest bytes into `destination`; returns how many.
  std::size_t Take(std::uint8_t* destination, std::size_t capacity);

  std::size_t Held() const { return bytes_.size() - taken_; }
  // Bytes kept in storage, those already read included.
  std::size_t Stored() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t taken_ = 0;  // bytes_ before this have been read
};

}  // namespace kavlen
