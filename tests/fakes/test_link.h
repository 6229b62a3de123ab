// A link for the tests of the program around it: it comes up when the test says (at once by
// default), records every frame the pump hands it and answers each with the outcome the test
// chose, and its thread waits for the run to end as a link's does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/event.h"
#include "process/link.h"

namespace kavlen {

class TestLink final : public Link {
 public:
  TestLink();
  ~TestLink() override;

  // The link thread's body; by default it waits for StopEvent.
  std::function<int()> body;
  // Start-up's look; by default up at once.
  std::function<LinkUp()> poll = [] { return LinkUp::kUp; };
  LinkFace face;
  // What each Send answers.
  std::atomic<SendOutcome::Kind> outcome{SendOutcome::Kind::kSent};
  std::function<bool()> pump_starting = [] { return true; };
  std::function<void()> pump_ended_call;
  std::function<void()> stop_call;  // from Stop

  int Run() override;
  LinkUp Poll() override { return poll(); }
  LinkFace Face() const override { return face; }
  SendOutcome Send(std::uint8_t* frame, std::uint32_t count) override;
  bool PumpStarting() override { return pump_starting(); }
  void PumpEnded() override {
    ++pump_ended;
    if (pump_ended_call) pump_ended_call();
  }

  // The whole frames handed to Send, in order.
  std::vector<std::vector<std::uint8_t>> frames();
  // Until `count` frames were handed on; false after 10 s.
  bool WaitFrames(std::size_t count);

  std::atomic<int> pump_ended{0};
  std::atomic<bool> ran{false};
  std::atomic<int> stops{0};

 protected:
  void Wake() override {
    ++stops;
    if (stop_call) stop_call();
  }

 private:
  std::mutex lock_;
  std::vector<std::vector<std::uint8_t>> frames_;  // guarded by lock_
  Event sent_{Event::Mode::kManualReset};
};

}  // namespace kavlen
