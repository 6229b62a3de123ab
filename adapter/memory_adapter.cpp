/*
 * Moves packets between a simulated host and the program through queues guarded by one mutex. A
 * read that does not fail stays pending on readable_ until CompletedBytes, called with the same
 * record, hands over the data. Writes are delivered at once or parked until ReleaseWrites. The
 * manual-reset events are set and reset under the mutex, so they stay in step with the queues.
 */
#include "adapter/memory_adapter.h"

#include <algorithm>
#include <cstring>

namespace kavlen {

MemoryAdapter::MemoryAdapter()
    : readable_(Event::Mode::kManualReset),
      written_(Event::Mode::kManualReset),
      released_(Event::Mode::kManualReset) {}

IoResult MemoryAdapter::Start(AdapterRecord&) {
  std::lock_guard<std::mutex> hold(lock_);
  ++start_requests_;
  if (fail_start_) return {IoStatus::kError, 0, fail_start_};
  return {IoStatus::kDone, 0, 0};
}

IoResult MemoryAdapter::ReadPacket(AdapterRecord& record, std::uint8_t* out,
                                   std::uint32_t capacity) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (fail_reads_) return {IoStatus::kError, 0, fail_reads_};
  }
  // Nothing is copied yet, even if a packet is queued, so the buffer must stay valid until
  // CompletedBytes fills it.
  record.buffer = out;
  record.capacity = capacity;
  record.pending = readable_.waitable();
  return {IoStatus::kPending, 0, 0};
}

std::uint32_t MemoryAdapter::CompletedBytes(AdapterRecord& record) {
  std::lock_guard<std::mutex> hold(lock_);
  // A clear takes precedence over queued packets: it ends one read with 0 bytes and leaves the
  // queue, and thus readable_, as it was if packets remain.
  if (clear_pending_) {
    clear_pending_ = false;
    if (to_program_.empty()) readable_.Reset();
    return 0;
  }
  if (to_program_.empty()) {
    readable_.Reset();
    return 0;
  }
  Packet packet = std::move(to_program_.front());
  to_program_.pop_front();
  if (to_program_.empty()) readable_.Reset();
  // A longer packet is cut and its tail lost: 1500 bytes into a capacity of 1000 return 1000.
  std::uint32_t n = std::min<std::uint32_t>(record.capacity, packet.size());
  if (n) std::memcpy(record.buffer, packet.data(), n);
  return n;
}

IoResult MemoryAdapter::WritePacket(AdapterRecord& record, const std::uint8_t* packet,
                                    std::uint32_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (fail_writes_) return {IoStatus::kError, fail_write_bytes_, fail_writes_};
  Packet copy(packet, packet + length);
  if (hold_writes_) {
    held_.push_back(std::move(copy));
    record.pending = released_.waitable();
    return {IoStatus::kPending, 0, 0};
  }
  delivered_.push_back(std::move(copy));
  ++delivered_total_;
  written_.Set();
  return {IoStatus::kDone, length, 0};
}

IoResult MemoryAdapter::ClearIrp(AdapterRecord&) {
  std::lock_guard<std::mutex> hold(lock_);
  ++clear_requests_;
  if (fail_clear_) return {IoStatus::kError, 0, fail_clear_};
  // The flag lasts until the next completion, so two clears before it yield a single 0-byte read.
  clear_pending_ = true;
  readable_.Set();
  return {IoStatus::kDone, 0, 0};
}

void MemoryAdapter::HostSends(Packet packet) {
  std::lock_guard<std::mutex> hold(lock_);
  to_program_.push_back(std::move(packet));
  readable_.Set();
}

std::size_t MemoryAdapter::waiting() const {
  std::lock_guard<std::mutex> hold(lock_);
  return to_program_.size();
}

std::vector<MemoryAdapter::Packet> MemoryAdapter::TakeDelivered() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<Packet> out;
  out.swap(delivered_);
  return out;
}

// The count includes packets already removed by TakeDelivered: after 3 deliveries, waiting for one
// more needs 4.
bool MemoryAdapter::WaitDelivered(std::size_t count, std::uint32_t timeout_ms) {
  std::uint64_t deadline = MonotonicMs() + timeout_ms;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (delivered_total_ >= count) return true;
      // Resetting under the lock, after the check, means a delivery arriving before Wait sets the
      // event again and is not missed.
      written_.Reset();
    }
    std::uint64_t now = MonotonicMs();
    if (now >= deadline) return false;
    written_.Wait(static_cast<std::uint32_t>(deadline - now));
  }
}

// Passing false lets later writes through, but parked packets stay in held_ until ReleaseWrites.
void MemoryAdapter::HoldWrites(bool hold) {
  std::lock_guard<std::mutex> guard(lock_);
  hold_writes_ = hold;
  released_.Reset();
}

void MemoryAdapter::ReleaseWrites() {
  std::lock_guard<std::mutex> hold(lock_);
  for (Packet& p : held_) {
    delivered_.push_back(std::move(p));
    ++delivered_total_;
  }
  held_.clear();
  hold_writes_ = false;
  written_.Set();
  released_.Set();
}

std::size_t MemoryAdapter::delivered_total() const {
  std::lock_guard<std::mutex> hold(lock_);
  return delivered_total_;
}

}  // namespace kavlen
