// An adapter that lives in memory: the host side is played by the test, which injects the
// packets the host "sends" and collects the packets the program delivers.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "adapter/adapter.h"

namespace kavlen {

class MemoryAdapter : public Adapter {
 public:
  using Packet = std::vector<std::uint8_t>;

  MemoryAdapter();

  IoResult Start(AdapterRecord& record) override;
  IoResult ReadPacket(AdapterRecord& record, std::uint8_t* out, std::uint32_t capacity) override;
  IoResult WritePacket(AdapterRecord& record, const std::uint8_t* packet,
                       std::uint32_t length) override;
  IoResult ClearIrp(AdapterRecord& record) override;
  std::uint32_t CompletedBytes(AdapterRecord& record) override;

  // Host side. A packet of length 0 makes the adapter complete a read with 0 bytes.
  void HostSends(Packet packet);
  // Packets delivered to the host, oldest first; removes them.
  std::vector<Packet> TakeDelivered();
  // Waits up to `timeout_ms` until at least `count` packets were delivered in all.
  bool WaitDelivered(std::size_t count, std::uint32_t timeout_ms);

  // Failure injection: the next requests of that kind fail at once with `error`, or stay
  // pending until `ReleaseWrites` (writes only).
  void FailStart(int error) { fail_start_ = error; }
  void FailReads(int error) { fail_reads_ = error; }
  // A failed write reports `reported_bytes` as its byte count, as a device may.
  void FailWrites(int error, std::uint32_t reported_bytes = 0) {
    fail_writes_ = error;
    fail_write_bytes_ = reported_bytes;
  }
  void FailClear(int error) { fail_clear_ = error; }
  void HoldWrites(bool hold);
  void ReleaseWrites();

  // Packets the host sent that the program has not read yet.
  std::size_t waiting() const;
  int clear_requests() const { return clear_requests_; }
  int start_requests() const { return start_requests_; }
  std::size_t delivered_total() const;

 private:
  mutable std::mutex lock_;
  std::deque<Packet> to_program_;
  std::vector<Packet> delivered_;
  std::size_t delivered_total_ = 0;
  std::deque<Packet> held_;
  bool clear_pending_ = false;
  Event readable_;  // set while a read can complete
  Event written_;   // set whenever a delivery happens
  Event released_;  // set when held writes are released
  int fail_start_ = 0;
  int fail_reads_ = 0;
  int fail_writes_ = 0;
  std::uint32_t fail_write_bytes_ = 0;
  int fail_clear_ = 0;
  bool hold_writes_ = false;
  int clear_requests_ = 0;
  int start_requests_ = 0;
};

}  // namespace kavlen
