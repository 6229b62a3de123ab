/*
 * Steps through a relay stream header by header and returns how many messages end in the given
 * bytes. An unfinished header or payload is carried to the next call, so the stream may be cut
 * anywhere.
 */
#include "tools/phone-lab/relay_counter.h"

#include <algorithm>

#include "wire/relay_protocol.h"

namespace phonelab {

int RelayCounter::Feed(std::string_view bytes) {
  int ended = 0;
  while (!bytes.empty() && !lost_) {
    if (skip_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
      skip_ -= n;
      bytes.remove_prefix(n);
      if (skip_ == 0) ++ended;
      continue;
    }
    const std::size_t n = std::min(sizeof header_ - header_fill_, bytes.size());
    std::copy_n(bytes.data(), n, header_ + header_fill_);
    header_fill_ += n;
    bytes.remove_prefix(n);
    if (header_fill_ < sizeof header_) break;
    header_fill_ = 0;
    const std::size_t size = direction_ == Direction::kFromProgram
                                 ? kavlen::ProgramMessageSize(header_)
                                 : kavlen::PhoneMessageSize(header_);
    if (size == 0) {
      // Without a size the next header cannot be found, so later calls return 0.
      lost_ = true;
      break;
    }
    skip_ = size - kavlen::kRelayHeaderSize;
    if (skip_ == 0) ++ended;
  }
  return ended;
}

}  // namespace phonelab
