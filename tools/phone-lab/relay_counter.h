// Counts the relay's messages in a byte stream the lab only passes on, so that the switches that
// fire after a number of relay messages (--clse-after, --unplug-after) keep working with the
// phone program behind the stream. It steps over messages by their headers (wire/, the one
// definition of the format); a header that announces no message stops the count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace phonelab {

class RelayCounter {
 public:
  enum class Direction { kFromProgram, kFromPhone };
  explicit RelayCounter(Direction direction) : direction_(direction) {}
  // The number of messages that end within `bytes`.
  int Feed(std::string_view bytes);

 private:
  Direction direction_;
  std::uint8_t header_[13] = {};
  std::size_t header_fill_ = 0;
  std::uint64_t skip_ = 0;  // payload bytes of the current message still to come
  bool lost_ = false;
};

}  // namespace phonelab
