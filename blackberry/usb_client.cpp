#include "blackberry/usb_client.h"

#include <cstdio>
#include <cstring>

#include "adapter/adapter.h"
#include "base/trace.h"
#include "process/state.h"
#include "process/ui.h"

namespace kavlen {

std::atomic<std::uint32_t> ChallengeAttempts{0};

namespace {

// A failed call goes to the attempt's error path; a missing reference fails as a null one.
void Check(HResult result) {
  if (Failed(result)) throw DesktopManagerError{result};
}

template <typename T>
T& Use(const std::shared_ptr<T>& reference) {
  if (!reference) throw DesktopManagerError{kResultPointer};
  return *reference;
}

std::shared_ptr<PhoneList> GetPhoneList(const std::shared_ptr<DesktopManagerRoot>& root) {
  std::shared_ptr<PhoneList> list;
  Check(Use(root).GetPhoneList(&list));
  return list;
}

std::uint32_t GetCount(const std::shared_ptr<PhoneList>& list) {
  std::uint32_t count = 0;
  Check(Use(list).GetCount(&count));
  return count;
}

std::shared_ptr<PhoneEntry> FirstPhone(const std::shared_ptr<PhoneList>& list) {
  std::shared_ptr<PhoneEntry> phone;
  Check(Use(list).GetItem(0, &phone));
  return phone;
}

// Overwrites a secret before its memory is given back, in a way the compiler keeps.
void Wipe(char* text, std::size_t size) {
  volatile char* p = text;
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The owner the program holds: dropping it drops the creator's reference.
class UsbClientOwner final : public ChannelClient {
 public:
  explicit UsbClientOwner(USBClient* client) : client_(client) {}
  ~UsbClientOwner() override { client_->Release(); }
  bool Write(const std::uint8_t* frame, std::uint32_t length) override {
    return client_->Write(frame, static_cast<std::int32_t>(length));
  }
  int GetState() const override { return client_->state(); }
  int Run() override { return client_->Run(); }
  void ReleaseInterface() override { client_->ReleaseChannel(); }

 private:
  USBClient* client_;
};

}  // namespace

std::string ErrorText(const DesktopManager& manager, HResult result) {
  if (std::optional<std::string> text = manager.SystemMessage(result)) return *text;
  auto code = static_cast<std::uint32_t>(result);
  char buffer[64];
  if (code >= 0x80040201u && code <= 0x8004FFFFu) {
    std::snprintf(buffer, sizeof buffer, "IDispatch error #%d",
                  static_cast<int>(code - 0x80040200u));
  } else {
    std::snprintf(buffer, sizeof buffer, "Unknown error 0x%0lX", static_cast<unsigned long>(code));
  }
  return buffer;
}

void HashTextToAnswer(const char* hash_text, std::uint8_t* answer) {
  bool ended = false;
  auto next = [&]() {
    if (ended || !*hash_text) {
      ended = true;
      return 0;
    }
    return HexValue(*hash_text++);
  };
  for (std::uint32_t i = 0; i < kChallengeAnswerSize; ++i) {
    int high = next();
    int low = next();
    answer[i] = static_cast<std::uint8_t>(16 * high + low);
  }
}

USBClient::USBClient(DesktopManager& manager, UsbClientHooks hooks)
    : manager_(manager), hooks_(std::move(hooks)) {}

USBClient::~USBClient() = default;

HResult USBClient::QueryInterface(const Guid& iid, void** out) {
  if (!out) return kResultPointer;
  if (iid == kIidChannelEvents || iid == kIidUnknown) {
    *out = static_cast<ChannelEvents*>(this);
    AddRef();
    return kResultOk;
  }
  *out = nullptr;
  return kResultNoInterface;
}

std::uint32_t USBClient::AddRef() {
  return references_.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t USBClient::Release() {
  std::uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    ReleaseChannel();
    delete this;
  }
  return left;
}

HResult USBClient::OnPoll() {
  return kResultOk;
}

HResult USBClient::OnDataReady() {
  std::lock_guard<std::mutex> hold(events_lock_);
  if (data_event_) data_event_->Set();
  return kResultOk;
}

HResult USBClient::OnChannelClosed() {
  std::lock_guard<std::mutex> hold(events_lock_);
  if (closed_event_) closed_event_->Set();
  return kResultOk;
}

HResult USBClient::OnPasswordChallenge(std::uint32_t attempts_remaining, std::uint8_t* answer) {
  ChallengeAttempts = attempts_remaining;
  HashStringFunction hash = hooks_.hash_string ? hooks_.hash_string() : nullptr;
  if (!hash) return kResultFail;  // shutdown has freed the hashing library
  if (!answer) return kResultPointer;

  // The typed text lives from the dialog's OK until it is hashed, and is wiped before its
  // memory goes back.
  std::unique_ptr<char[]> text(new char[kPasswordCapacity]());
  if (!RunPasswordDialog(ChallengeAttempts.load(), text.get(), kPasswordCapacity)) {
    Wipe(text.get(), kPasswordCapacity);
    ShowStatus(kTextPasswordNull);
    StopEvent().Set();
    CloseChannel();
    return kResultFail;
  }
  text[kPasswordCapacity - 1] = '\0';
  const char* hash_text = hash(text.get());
  Wipe(text.get(), kPasswordCapacity);
  text.reset();
  HashTextToAnswer(hash_text ? hash_text : "", answer);
  return kResultOk;
}

std::shared_ptr<PhoneChannel> USBClient::Channel() {
  std::lock_guard<std::mutex> hold(channel_lock_);
  return channel_;
}

void USBClient::SetChannel(std::shared_ptr<PhoneChannel> channel) {
  std::shared_ptr<PhoneChannel> previous;
  {
    std::lock_guard<std::mutex> hold(channel_lock_);
    previous = std::move(channel_);
    channel_ = std::move(channel);
  }
  // Released outside the lock: a release may wait for the Desktop Manager's own threads.
  previous.reset();
}

bool USBClient::ReleaseChannel() {
  std::shared_ptr<PhoneChannel> previous;
  {
    std::lock_guard<std::mutex> hold(channel_lock_);
    previous = std::move(channel_);
    channel_ = nullptr;
  }
  bool held = previous != nullptr;
  previous.reset();
  return held;
}

void USBClient::CloseChannel() {
  std::shared_ptr<Event> closed;
  {
    std::lock_guard<std::mutex> hold(events_lock_);
    closed = closed_event_;
  }
  // Only a channel released here has a closed notice to wait for.
  if (ReleaseChannel() && closed) closed->Wait(kChannelClosedWaitMs);
  StopEvent().Set();
}

bool USBClient::TryWrite(const std::uint8_t* frame, std::int32_t length, bool halves) {
  std::shared_ptr<PhoneChannel> channel = Channel();
  if (!channel) return false;  // a null channel fails as a null reference does
  if (!halves) return !Failed(channel->WriteData(frame, length));
  std::int32_t half = length / 2;
  if (Failed(channel->WriteData(frame, half))) return false;
  if (Failed(channel->WriteData(frame + half, length - half))) {
    // The first half went: a second try of the whole frame would put that half on the stream
    // twice and every later frame out of step. Only the rest is tried again.
    std::shared_ptr<PhoneChannel> again = Channel();
    if (again) again->WriteData(frame + half, length - half);
    return true;
  }
  return true;
}

bool USBClient::Write(const std::uint8_t* frame, std::int32_t length) {
  if (!frame || length < 1) return true;
  if (!TryWrite(frame, length, length >= kSplitWriteFrom)) {
    // The second try always goes in two pieces, from the first byte; its failure is dropped.
    TryWrite(frame, length, true);
  }
  return true;
}

bool USBClient::Read(std::uint8_t* destination, std::uint32_t capacity, std::uint32_t* read) {
  *read = 0;
  std::shared_ptr<PhoneChannel> channel = Channel();
  if (!channel) {
    // Released under the loop (a cancelled password request): the channel is closed, not a
    // sign that the Desktop Manager is missing.
    Trace("Port closed\n");
    return false;
  }
  std::uint32_t pending = 0;
  Check(channel->GetPendingCount(&pending));  // raised to Run
  if (pending == 0) {
    std::shared_ptr<Event> data, closed;
    {
      std::lock_guard<std::mutex> hold(events_lock_);
      data = data_event_;
      closed = closed_event_;
    }
    if (!data || !closed) return false;
    switch (WaitAny({data->waitable(), closed->waitable(), StopEvent().waitable()}, kInfinite)) {
      case 0:
        break;
      case 1:
        Trace("Port closed\n");
        return false;
      case 2:
        Trace("Cancel event\n");
        return false;
      default:
        return false;
    }
  }
  HResult result = channel->ReadData(destination, capacity, read);
  if (Failed(result)) {
    *read = 0;
    ReportError(DesktopManagerError{result});
    return false;
  }
  if (*read > capacity) *read = capacity;
  return true;
}

void USBClient::ReportError(DesktopManagerError error) {
  if (error.result == kResultQuit) {
    KeepRunning = false;
    return;
  }
  std::string text = ErrorText(manager_, error.result);
  ShowMessageBox(text == kTextInvalidPointer ? kTextDesktopManagerMissing : text,
                 kCaptionUsbClientError);
}

void USBClient::InboundLoop() {
  // A new channel starts a new stream: nothing of the last one may be taken for its first frame.
  receive_.Clear();
  for (;;) {
    const std::uint8_t* packet = nullptr;
    std::uint32_t length = 0;
    for (;;) {
      LinkFrameReassembler::Result next = receive_.Next(&packet, &length);
      if (next == LinkFrameReassembler::Result::kNeedMore) break;
      // A count no link carries: the stream cannot be followed; the next attempt reopens it.
      if (next == LinkFrameReassembler::Result::kTooLarge) return;
      if (length == 0) continue;  // carries no packet
      if (DeliverInboundPacket(packet, length).end != DeliveryEnd::kDelivered) return;
    }
    // The free end of the buffer; the reassembler has grown it to the frame being cut.
    std::uint8_t* room = receive_.Space(1);
    auto free_bytes = static_cast<std::uint32_t>(receive_.capacity() - receive_.held());
    std::uint32_t got = 0;
    if (!Read(room, free_bytes, &got)) return;
    receive_.Commit(got);
  }
}

void USBClient::Attempt() {
  manager_.InitializeThread();
  std::shared_ptr<DesktopManagerRoot> root;
  if (Failed(manager_.CreateRoot(&root))) root = nullptr;

  std::shared_ptr<PhoneList> list = GetPhoneList(root);
  ShowStatus(kTextCheckingForBlackBerry);
  while (GetCount(list) == 0) {
    if (StopEvent().Wait(kPhoneCheckMs)) {
      ShowStatus(kTextQuitting);
      throw DesktopManagerError{kResultQuit};
    }
    list = GetPhoneList(root);
    ShowStatus(kTextBlackBerryNotFound);
  }

  ShowStatus(kTextFoundBlackBerry);
  // The program is stopping: Run ends here, as at its other looks at StopEvent, rather than
  // going round attempts until KeepRunning follows.
  if (StopEvent().IsSet()) throw DesktopManagerError{kResultQuit};
  if (GetCount(list) == 0) return;
  std::shared_ptr<PhoneEntry> phone = FirstPhone(list);
  ShowStatus(kTextLookingForApplication);

  for (;;) {
    try {
      phone = FirstPhone(list);
      std::shared_ptr<PhoneChannel> channel;
      Check(Use(phone).OpenChannel(kChannelName, this, &channel));
      SetChannel(std::move(channel));
      break;
    } catch (const DesktopManagerError&) {
      // A password request the user cancelled has stopped the program: its status stays.
      if (StopEvent().IsSet()) throw DesktopManagerError{kResultQuit};
      ShowStatus(kTextStartInUsbMode);
      if (StopEvent().Wait(kChannelRetryMs)) throw DesktopManagerError{kResultQuit};
    }
  }

  ShowStatus(kTextConnectedToBlackBerry);
  state_ = ChannelClient::kConnected;
  LinkDown = false;
  if (hooks_.link_up) hooks_.link_up();
  InboundLoop();
}

int USBClient::Run() {
  {
    std::lock_guard<std::mutex> hold(events_lock_);
    data_event_ = std::make_shared<Event>(Event::Mode::kAutoReset);
    closed_event_ = std::make_shared<Event>(Event::Mode::kManualReset);
    if (!data_event_->valid() || !closed_event_->valid()) {
      data_event_.reset();
      closed_event_.reset();
      StopEvent().Set();
      state_ = ChannelClient::kFailed;
      return 0;
    }
  }

  while (KeepRunning) {
    try {
      Attempt();
    } catch (const DesktopManagerError& error) {
      ReportError(error);
      // A front-end whose boxes do not wait would otherwise turn a lasting failure (no Desktop
      // Manager at all) into a loop without pause.
      if (KeepRunning && error.result != kResultQuit && StopEvent().Wait(kPhoneCheckMs))
        KeepRunning = false;
    }
    if (KeepRunning) {
      LinkDown = true;
      LinkLost = true;
      // The ended channel goes before its events are cleared: its closed notice must not end
      // the next channel's loop.
      ReleaseChannel();
      std::lock_guard<std::mutex> hold(events_lock_);
      data_event_->Reset();
      closed_event_->Reset();
      if (AdapterRecord* record = WriteOverlapped) record->event().Reset();
    }
  }

  std::shared_ptr<Event> closed;
  {
    std::lock_guard<std::mutex> hold(events_lock_);
    closed = closed_event_;
  }
  if (ReleaseChannel()) closed->Wait(kChannelClosedWaitMs);
  {
    std::lock_guard<std::mutex> hold(events_lock_);
    data_event_.reset();
    closed_event_.reset();
  }
  StopEvent().Set();
  state_ = ChannelClient::kFailed;
  return 1;
}

std::unique_ptr<ChannelClient> CreateUsbClient(DesktopManager& manager, UsbClientHooks hooks) {
  return std::make_unique<UsbClientOwner>(new USBClient(manager, std::move(hooks)));
}

}  // namespace kavlen
