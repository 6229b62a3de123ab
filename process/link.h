// The link to the phone, as the program sees it: one life cycle for every kind of link (the
// Android relay, the BlackBerry channel, the Bluetooth links over either kind of stack).
//
// Theory of operation. Start-up makes one Link for the connection type the user chose and
// drives it through the same steps whatever its kind:
//
//   main thread   Start -> Poll every 100 ms until kUp -> PumpStarting -> Send, once per
//                 outbound frame (the pump) -> PumpEnded -> Stop -> Join -> destroy
//   link thread   Run: brings the link up and keeps it up, until the link gives up or the
//                 program stops. Inbound frames go to the adapter (adapter/frame_reader.h);
//                 the connection that carries outbound frames is published in the link's
//                 WriterSlot, where Send finds it.
//
// A link started with Start is the program's link: when its Run returns, its thread signals
// StopEvent, so the program ends with it (a link that gave up never leaves the program running
// without one). A link may run others in turn on its own thread (the Bluetooth passes run the
// WIDCOMM link, then the socket link): it calls their Run and stops them with its own Stop.
//
// What Stop guarantees, for every link:
//   - it may be called from any thread, at any time, any number of times, before or after
//     Start, and returns at once, without waiting for the link;
//   - it clears KeepRunning and signals StopEvent: the run ends with its link;
//   - from then on the link publishes no connection: its slot is closed, the connection it
//     held is shut down (a send or receive blocked on it returns), and Send hands no frame on;
//   - every wait of the link includes StopEvent or is bounded, and its loops look at both
//     flags, so its threads end within a bounded time: Join returns once every thread the
//     link started has ended.
// A link that was started is stopped before it is destroyed; each link's destructor joins it,
// so that its thread never outlives the link's own members.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "process/ui.h"

namespace kavlen {

// Where a link stands for start-up's wait.
enum class LinkUp {
  kWaiting,  // not up yet
  kUp,       // packets may flow: the pump starts
  kFailed,   // it will never come up (start-up ends)
};

// What became of one outbound frame.
struct SendOutcome {
  enum class Kind {
    kSent,     // handed to the phone; the counters take `counted` bytes
    kNotSent,  // lost as a network loses a packet, or nothing to count; the pump goes on
    kStop,     // the program is stopping and the frame did not go: the pump ends
  };
  Kind kind = Kind::kNotSent;
  std::uint32_t counted = 0;

  static SendOutcome Sent(std::uint32_t bytes) { return {Kind::kSent, bytes}; }
  static SendOutcome NotSent() { return {Kind::kNotSent, 0}; }
  static SendOutcome Stop() { return {Kind::kStop, 0}; }
};

// What the main window shows of the link while start-up waits for it and once it is up.
struct LinkFace {
  BitmapId icon = kBitmapUsb;            // control 1014
  const char* connection_text = "USB";   // control 1050
  const char* phone_type = nullptr;      // control 1026, when the link names the phone
  const char* waiting_status = nullptr;  // the status while start-up waits, if any
  const char* connected_status = "";     // the status once the link is up
};

// True while the run goes on: KeepRunning holds and StopEvent has not been signalled. Every
// link loop looks at both, so that either ends it.
bool LinkRunning();

// One connection that carries outbound LinkFrames to the phone.
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // Hands one whole frame (count + packet) to the connection; false when it did not go.
  virtual bool WriteFrame(const std::uint8_t* frame, std::uint32_t length) = 0;
  // From any thread, for good: ends the connection's transfers in both directions, so that a
  // write (or the link's own receive) blocked on it returns.
  virtual void Shutdown() = 0;
};

// The pump's way to a link's connection of the moment. The link publishes each connection it
// makes and withdraws it when the connection ends; the pump sends through whatever is
// published. A frame that finds no connection, or one that fails under it, is lost as a
// network would lose it, and the pump goes on, since the link makes the connection again; once
// the program stops, it ends the pump. Closing the slot (Stop) shuts the published connection
// down and refuses every later one.
class WriterSlot {
 public:
  // Publishes `writer`. False, with `writer` shut down, once the slot is closed.
  bool Publish(std::shared_ptr<FrameWriter> writer);
  // Withdraws `writer` if it is the one published (any, when null).
  void Withdraw(const FrameWriter* writer = nullptr);
  std::shared_ptr<FrameWriter> Current() const;
  // The pump's send of one whole frame.
  SendOutcome Send(const std::uint8_t* frame, std::uint32_t length);
  void Close();
  bool closed() const;

 private:
  mutable Mutex lock_;
  std::shared_ptr<FrameWriter> writer_ KAVLEN_GUARDED_BY(lock_);
  bool closed_ KAVLEN_GUARDED_BY(lock_) = false;
};

class Link {
 public:
  Link() = default;
  virtual ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Runs Run on the link's thread (the link supervisor thread); at most once. When Run
  // returns, StopEvent is signalled.
  void Start();
  // The link's life on the calling thread: brings the link up and keeps it up until it gives
  // up or the program stops. Its result is the link thread's.
  virtual int Run() = 0;

  // Start-up's look at the link, every 100 ms while it waits.
  virtual LinkUp Poll() = 0;
  virtual LinkFace Face() const = 0;

  // The pump's calls, on the main thread. Send hands one outbound frame on: `frame` holds the
  // 4-byte count field and then `count` packet bytes, which the link may rewrite. By default
  // the whole frame goes to the connection published in the slot.
  virtual SendOutcome Send(std::uint8_t* frame, std::uint32_t count);
  // No packet waits at the adapter: the link may send what it held back.
  virtual void Idle() {}
  // Before the first Send, after the adapter started; false ends start-up.
  virtual bool PumpStarting() { return true; }
  // After the last Send.
  virtual void PumpEnded() {}

  // See the contract at the top of this file.
  void Stop();
  // Waits for the link's thread and every other thread the link started; after Stop, bounded.
  void Join();

  WriterSlot& slot() { return slot_; }
  bool stopped() const { return stopped_.load(); }
  int result() const { return result_.load(); }

 protected:
  // Stop's part that is the link's own: what StopEvent and the closed slot do not reach.
  virtual void Wake() {}
  // Waits for threads the link started besides its own (Join, after the link thread).
  virtual void JoinWorkers() {}

 private:
  WriterSlot slot_;
  Mutex thread_lock_;
  std::thread thread_ KAVLEN_GUARDED_BY(thread_lock_);
  std::atomic<bool> stopped_{false};
  std::atomic<int> result_{0};
};

}  // namespace kavlen
