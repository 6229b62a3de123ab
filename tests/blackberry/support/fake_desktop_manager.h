// A Desktop Manager in memory for the channel client's tests: phones that the test plugs and
// unplugs, an application that listens or not, and one channel whose inbound stream the test
// feeds in pieces of its choosing and whose writes it records. Failures are injected by result
// code. Events go to the client's sink when the test says so, on the test's thread, as a
// server's callbacks come from a thread that is not the link's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blackberry/desktop_manager.h"

namespace kavlen::testing {

class FakeDesktopManager : public DesktopManager {
 public:
  struct Channel;

  HResult InitializeThread() override;
  HResult CreateRoot(std::shared_ptr<DesktopManagerRoot>* root) override;
  std::optional<std::string> SystemMessage(HResult result) const override;

  // Script.
  void SetPhones(std::uint32_t count);
  void SetListening(bool listening);
  void FailRoot(HResult result) { root_result_ = result; }
  void FailNextReads(HResult result, int count);
  // `count` WriteData calls fail, after `after` calls that succeed.
  void FailNextWrites(HResult result, int count, int after = 0);
  void FailPendingCount(HResult result) { pending_result_ = result; }
  // Inbound bytes of the open channel; each ReadData gives at most `max_read` of them.
  void Feed(const std::vector<std::uint8_t>& bytes);
  void set_max_read(std::uint32_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    max_read_ = bytes;
  }
  // WriteData calls wait while writes are held (a channel that takes its time).
  void HoldWrites(bool hold);
  // Until a write waits because writes are held.
  bool WaitForHeldWrite(std::uint32_t timeout_ms);
  // The Desktop Manager reports the channel closed (or new data) through the sink.
  void CloseChannelFromPhone();
  // Asks the sink for the password as the Desktop Manager would, on the calling thread.
  HResult Challenge(std::uint32_t attempts, std::uint8_t* answer);

  // Record.
  bool WaitForOpenChannels(int count, std::uint32_t timeout_ms);
  int open_channels() const;
  int live_channels() const;  // channels the client has not released yet
  std::vector<std::vector<std::uint8_t>> Writes() const;  // every WriteData, in order
  std::vector<std::u16string> ChannelNames() const;
  std::vector<std::uint32_t> ItemsAsked() const;
  bool Drained() const;                           // every fed byte was read
  int root_calls() const { return root_calls_; }  // device objects asked for

 private:
  friend struct Channel;
  friend class FakeRoot;
  friend class FakeList;
  friend class FakeEntry;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::uint32_t phones_ = 0;
  bool listening_ = true;
  std::atomic<HResult> root_result_{kResultOk};
  std::atomic<int> root_calls_{0};
  bool hold_writes_ = false;
  int writes_waiting_ = 0;
  std::atomic<HResult> pending_result_{kResultOk};
  HResult read_failure_ = kResultOk;
  int read_failures_ = 0;
  HResult write_failure_ = kResultOk;
  int write_failures_ = 0;
  int writes_before_failure_ = 0;
  std::uint32_t max_read_ = 1u << 30;
  std::deque<std::uint8_t> inbound_;
  ChannelEvents* sink_ = nullptr;  // of the newest channel
  Channel* current_ = nullptr;     // the channel the phone has not closed
  int open_channels_ = 0;
  int live_channels_ = 0;
  std::vector<std::vector<std::uint8_t>> writes_;
  std::vector<std::u16string> names_;
  std::vector<std::uint32_t> items_;
};

}  // namespace kavlen::testing
