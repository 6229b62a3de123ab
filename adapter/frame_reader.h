// The inbound half of every LinkFrame link (the BlackBerry channel, the serial port, the
// Bluetooth socket): bytes read from the link are cut into LinkFrames in one growing buffer,
// and each packet goes to the adapter as received traffic, until something ends the link. The
// reader says what ended it; each link then writes its own lines about it.
//
// The buffer (the links' ReceiveBuffer) starts at 102400 bytes, grows to exactly a larger
// frame and never shrinks while the reader lives. A frame of count 0 carries no packet and is
// skipped; a count beyond kLinkFrameMaxCount cannot be followed and ends the link.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "adapter/adapter.h"
#include "process/link_frame.h"

namespace kavlen {

// Why a link's inbound frames stopped.
enum class FramesEnd {
  kSourceEnded,    // the link's read said so (closed, failed, or the connection is gone)
  kStopped,        // the link's read saw the program stopping
  kTooLarge,       // a count beyond kLinkFrameMaxCount
  kCancelled,      // a delivery was done, but StopEvent was found signalled
  kRequestFailed,  // a delivery's write request failed at once
  kWaitFailed,     // the wait for a pending delivery ended other than by the write
};

struct FramesEnded {
  FramesEnd why = FramesEnd::kSourceEnded;
  int error = 0;  // the system error code of a failed delivery, else 0
};

// What one read of the link gives: `count` bytes (0: none came this time), or the link's end.
struct SourceRead {
  std::uint32_t count = 0;
  std::optional<FramesEnd> end;

  static SourceRead Bytes(std::uint32_t count) { return {count, std::nullopt}; }
  static SourceRead Ended() { return {0, FramesEnd::kSourceEnded}; }
  static SourceRead Stopped() { return {0, FramesEnd::kStopped}; }
};

class FrameReader {
 public:
  // Reads into `room` at most `size` bytes.
  using Read = std::function<SourceRead(std::uint8_t* room, std::uint32_t size)>;

  // Reads with `read` (all the free room each time, so that one read may bring several
  // frames, all delivered before the next read) until the link ends. Bytes of an incomplete
  // frame are dropped with the reader.
  FramesEnded Run(const Read& read);

  // A new stream on the same reader: nothing held is taken for its first frame.
  void Clear() { buffer_.Clear(); }
  std::size_t capacity() const { return buffer_.capacity(); }

 private:
  LinkFrameReassembler buffer_;
};

}  // namespace kavlen
