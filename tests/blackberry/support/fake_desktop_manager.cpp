/*
 * Plays the Desktop Manager in memory, so that client code can be driven through root, phone list,
 * entry and channel without a phone. The objects handed out keep a raw pointer to the one
 * FakeDesktopManager and share its state, so it must outlive them. Tests steer it from outside:
 * Feed queues inbound bytes that ReadData takes out, WriteData stores what the client sends, and
 * the Fail and Hold methods script errors and stalls. One mutex guards the queues and counters,
 * and one condition variable wakes the waiters. Sink callbacks run with the mutex released,
 * because a sink may call straight back into the channel.
 */
#include "tests/blackberry/support/fake_desktop_manager.h"

#include <algorithm>
#include <chrono>

namespace kavlen::testing {

// One open channel. Released by the client: the Desktop Manager reports it closed (unless the
// phone closed it first) and drops its reference to the sink.
struct FakeDesktopManager::Channel final : PhoneChannel {
  Channel(FakeDesktopManager* manager, ChannelEvents* sink) : manager(manager), sink(sink) {
    sink->AddRef();
  }
  ~Channel() override {
    bool tell;
    {
      std::lock_guard<std::mutex> hold(manager->lock_);
      --manager->live_channels_;
      // Decided under the lock, so that a close from the phone and this release cannot both report
      // the channel closed.
      tell = !closed;
      closed = true;
      // A newer channel may have taken over as the current one, and releasing an old channel must
      // not disconnect it.
      if (manager->sink_ == sink && manager->current_ == this) manager->current_ = nullptr;
    }
    if (tell) sink->OnChannelClosed();
    sink->Release();
  }

  HResult GetPendingCount(std::uint32_t* count) override {
    if (Failed(manager->pending_result_)) return manager->pending_result_;
    std::lock_guard<std::mutex> hold(manager->lock_);
    *count = closed || manager->current_ != this
                 ? 0
                 : static_cast<std::uint32_t>(manager->inbound_.size());
    return kResultOk;
  }

  HResult ReadData(std::uint8_t* destination, std::uint32_t capacity,
                   std::uint32_t* read) override {
    std::lock_guard<std::mutex> hold(manager->lock_);
    *read = 0;
    // Scripted failures are used up one per call and leave the queued bytes alone, so a retry
    // after them still gets the data.
    if (manager->read_failures_ > 0) {
      --manager->read_failures_;
      return manager->read_failure_;
    }
    // A channel that is no longer current reads zero bytes with success, not an error.
    if (manager->current_ != this) return kResultOk;
    // The smallest of three bounds wins. With 25 bytes queued, max_read_ at 10 and a capacity of
    // 2048, successive reads return 10, 10, 5 and then 0.
    std::uint32_t n = std::min<std::uint32_t>(
        {capacity, manager->max_read_, static_cast<std::uint32_t>(manager->inbound_.size())});
    for (std::uint32_t i = 0; i < n; ++i) {
      destination[i] = manager->inbound_.front();
      manager->inbound_.pop_front();
    }
    *read = n;
    manager->changed_.notify_all();
    return kResultOk;
  }

  HResult WriteData(const std::uint8_t* source, std::int32_t length) override {
    std::unique_lock<std::mutex> hold(manager->lock_);
    // Announces the stalled write to WaitForHeldWrite, then sleeps until HoldWrites(false). The
    // wait gives up the lock, so other calls go on meanwhile.
    if (manager->hold_writes_) {
      ++manager->writes_waiting_;
      manager->changed_.notify_all();
      manager->changed_.wait(hold, [this] { return !manager->hold_writes_; });
      --manager->writes_waiting_;
    }
    // Successes are counted down before failures. After FailNextWrites(r, 1, 2), two writes are
    // stored, the third returns r and the fourth is stored again.
    if (manager->writes_before_failure_ > 0) {
      --manager->writes_before_failure_;
    } else if (manager->write_failures_ > 0) {
      --manager->write_failures_;
      return manager->write_failure_;
    }
    manager->writes_.emplace_back(source, source + length);
    return kResultOk;
  }

  FakeDesktopManager* manager;
  ChannelEvents* sink;
  bool closed = false;  // guarded by the manager's lock
};

class FakeEntry final : public PhoneEntry {
 public:
  explicit FakeEntry(FakeDesktopManager* manager) : manager_(manager) {}
  HResult OpenChannel(const char16_t* name, ChannelEvents* sink,
                      std::shared_ptr<PhoneChannel>* channel) override {
    {
      std::lock_guard<std::mutex> hold(manager_->lock_);
      // Recorded before the check, so ChannelNames also lists attempts that were refused.
      manager_->names_.emplace_back(name);
      if (manager_->phones_ == 0 || !manager_->listening_) return kResultFail;
    }
    // Built outside the lock because the constructor calls AddRef on the client's sink.
    auto opened = std::make_shared<FakeDesktopManager::Channel>(manager_, sink);
    {
      std::lock_guard<std::mutex> hold(manager_->lock_);
      manager_->sink_ = sink;
      manager_->current_ = opened.get();
      // Only this line changes the count here, so it is the total of channels ever opened;
      // live_channels_ drops again in the channel's destructor.
      ++manager_->open_channels_;
      ++manager_->live_channels_;
    }
    manager_->changed_.notify_all();
    *channel = opened;
    return kResultOk;
  }

 private:
  FakeDesktopManager* manager_;
};

class FakeList final : public PhoneList {
 public:
  FakeList(FakeDesktopManager* manager, std::uint32_t count) : manager_(manager), count_(count) {}
  HResult GetCount(std::uint32_t* count) override {
    *count = count_;
    return kResultOk;
  }
  HResult GetItem(std::uint32_t index, std::shared_ptr<PhoneEntry>* entry) override {
    {
      std::lock_guard<std::mutex> hold(manager_->lock_);
      // Noted before the range check, so ItemsAsked shows indexes past the end too.
      manager_->items_.push_back(index);
    }
    if (index >= count_) return kResultInvalidArgument;
    *entry = std::make_shared<FakeEntry>(manager_);
    return kResultOk;
  }

 private:
  FakeDesktopManager* manager_;
  // A later SetPhones does not alter this list, but OpenChannel looks at the current phone count,
  // so an entry from an old list can still fail to open.
  std::uint32_t count_;  // the snapshot
};

class FakeRoot final : public DesktopManagerRoot {
 public:
  explicit FakeRoot(FakeDesktopManager* manager) : manager_(manager) {}
  HResult GetPhoneList(std::shared_ptr<PhoneList>* list) override {
    std::lock_guard<std::mutex> hold(manager_->lock_);
    *list = std::make_shared<FakeList>(manager_, manager_->phones_);
    return kResultOk;
  }

 private:
  FakeDesktopManager* manager_;
};

HResult FakeDesktopManager::InitializeThread() {
  return kResultOk;
}

HResult FakeDesktopManager::CreateRoot(std::shared_ptr<DesktopManagerRoot>* root) {
  ++root_calls_;
  if (Failed(root_result_)) return root_result_;
  *root = std::make_shared<FakeRoot>(this);
  return kResultOk;
}

std::optional<std::string> FakeDesktopManager::SystemMessage(HResult result) const {
  if (result == kResultPointer) return "Invalid pointer";
  if (result == kResultFail) return "Unspecified error";
  return std::nullopt;
}

void FakeDesktopManager::SetPhones(std::uint32_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  phones_ = count;
}

void FakeDesktopManager::SetListening(bool listening) {
  std::lock_guard<std::mutex> hold(lock_);
  listening_ = listening;
}

void FakeDesktopManager::FailNextReads(HResult result, int count) {
  std::lock_guard<std::mutex> hold(lock_);
  read_failure_ = result;
  read_failures_ = count;
}

void FakeDesktopManager::FailNextWrites(HResult result, int count, int after) {
  std::lock_guard<std::mutex> hold(lock_);
  write_failure_ = result;
  write_failures_ = count;
  writes_before_failure_ = after;
}

// The sink is called with a reference of the call's own, as a server holds one while it calls:
// the channel that held it may be let go meanwhile.
void FakeDesktopManager::Feed(const std::vector<std::uint8_t>& bytes) {
  ChannelEvents* sink;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Bytes are queued even with no channel open. Opening does not clear them, so the next channel
    // finds them pending, though without an OnDataReady call for them.
    inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
    // sink_ is not cleared when a channel goes away, so current_ decides whether it may be used.
    sink = current_ ? sink_ : nullptr;
    if (sink) sink->AddRef();
  }
  if (!sink) return;
  sink->OnDataReady();
  sink->Release();
}

void FakeDesktopManager::HoldWrites(bool hold) {
  {
    std::lock_guard<std::mutex> locked(lock_);
    hold_writes_ = hold;
  }
  // Wakes every stalled writer as well as WaitForHeldWrite; each checks its own condition again.
  changed_.notify_all();
}

bool FakeDesktopManager::WaitForHeldWrite(std::uint32_t timeout_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                           [&] { return writes_waiting_ > 0; });
}

void FakeDesktopManager::CloseChannelFromPhone() {
  ChannelEvents* sink = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (current_ && !current_->closed) {
      // Marks the channel so that its destructor stays silent later; the client hears of the close
      // once. A second call finds no current channel and does nothing.
      current_->closed = true;
      sink = sink_;
      sink->AddRef();
    }
    current_ = nullptr;
  }
  if (!sink) return;
  sink->OnChannelClosed();
  sink->Release();
}

HResult FakeDesktopManager::Challenge(std::uint32_t attempts, std::uint8_t* answer) {
  ChannelEvents* sink;
  {
    std::lock_guard<std::mutex> hold(lock_);
    sink = current_ ? sink_ : nullptr;
    if (sink) sink->AddRef();
  }
  if (!sink) return kResultFail;
  // Runs on the caller's thread and returns when the sink has answered, so a test sees both the
  // result and the answer buffer directly. The extra reference keeps the sink alive if the channel
  // is released during the call.
  HResult result = sink->OnPasswordChallenge(attempts, answer);
  sink->Release();
  return result;
}

bool FakeDesktopManager::WaitForOpenChannels(int count, std::uint32_t timeout_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  // Compares with the running total, so waiting for the channel after one reconnect takes a count
  // of 2, even though the first is gone.
  return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                           [&] { return open_channels_ >= count; });
}

int FakeDesktopManager::open_channels() const {
  std::lock_guard<std::mutex> hold(lock_);
  return open_channels_;
}

int FakeDesktopManager::live_channels() const {
  std::lock_guard<std::mutex> hold(lock_);
  return live_channels_;
}

std::vector<std::vector<std::uint8_t>> FakeDesktopManager::Writes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return writes_;
}

std::vector<std::u16string> FakeDesktopManager::ChannelNames() const {
  std::lock_guard<std::mutex> hold(lock_);
  return names_;
}

std::vector<std::uint32_t> FakeDesktopManager::ItemsAsked() const {
  std::lock_guard<std::mutex> hold(lock_);
  return items_;
}

bool FakeDesktopManager::Drained() const {
  std::lock_guard<std::mutex> hold(lock_);
  // Empty means ReadData has taken the bytes out, not that the client has finished handling them.
  return inbound_.empty();
}

}  // namespace kavlen::testing
