#include "blackberry/usb_client.h"

#include <cstdio>
#include <cstring>

#include "adapter/adapter.h"
#include "base/mutex.h"
#include "base/trace.h"
#include "process/link_frame.h"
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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Overwrites a secret of `size` bytes before its memory is given back, in a way the compiler
// keeps.
void WipeBytes(char* text, std::size_t size) {
  volatile char* p = text;
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace

// One open channel: its reference, for the pump's writes and the inbound loop's reads, and
// the event sink the Desktop Manager reports it through. The sink is an object of its own with
// its own reference count (the Desktop Manager holds it for as long as the channel lasts, and
// may let go of it after the connection has gone); it holds a reference to the client, whose
// password request it passes on.
class ChannelSink final : public ChannelEvents {
 public:
  explicit ChannelSink(USBClient* client)
      : data(Event::Mode::kAutoReset), closed(Event::Mode::kManualReset), client_(client) {
    client_->AddRef();
  }

  bool valid() const { return data.valid() && closed.valid(); }

  HResult QueryInterface(const Guid& iid, void** out) override {
    if (!out) return kResultPointer;
    if (iid == kIidChannelEvents || iid == kIidUnknown) {
      *out = static_cast<ChannelEvents*>(this);
      AddRef();
      return kResultOk;
    }
    *out = nullptr;
    return kResultNoInterface;
  }
  std::uint32_t AddRef() override { return references_.fetch_add(1) + 1; }
  std::uint32_t Release() override {
    std::uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  HResult OnPoll() override { return kResultOk; }
  HResult OnPasswordChallenge(std::uint32_t attempts_remaining, std::uint8_t* answer) override {
    return client_->OnPasswordChallenge(attempts_remaining, answer);
  }
  HResult OnDataReady() override {
    data.Set();
    return kResultOk;
  }
  HResult OnChannelClosed() override {
    closed.Set();
    return kResultOk;
  }

  Event data;    // dataEvent: auto-reset
  Event closed;  // closedEvent: manual-reset

 private:
  ~ChannelSink() { client_->Release(); }
  USBClient* client_;
  std::atomic<std::uint32_t> references_{1};
};

class ChannelConnection final : public FrameWriter {
 public:
  // Takes over the creator's reference to `sink`.
  explicit ChannelConnection(ChannelSink* sink) : sink_(sink) {}
  ~ChannelConnection() override {
    Release();
    sink_->Release();
  }

  ChannelSink& sink() { return *sink_; }
  void Set(std::shared_ptr<PhoneChannel> channel) {
    MutexLock hold(lock_);
    channel_ = std::move(channel);
  }
  std::shared_ptr<PhoneChannel> channel() const {
    MutexLock hold(lock_);
    return channel_;
  }
  // Drops the reference; true when one was held. The channel ends with its last reference,
  // which a write under way may hold a little longer.
  bool Release() {
    std::shared_ptr<PhoneChannel> previous;
    MutexLock hold(lock_);
    previous = std::move(channel_);
    channel_ = nullptr;
    return previous != nullptr;
  }

  // Write: whole or in halves, and one more try in halves; true when the frame went.
  bool WriteFrame(const std::uint8_t* frame, std::uint32_t length) override {
    auto size = static_cast<std::int32_t>(length);
    if (!frame || size < 1) return false;
    switch (TryWrite(frame, size, size >= kSplitWriteFrom)) {
      case Try::kWritten:
        return true;
      case Try::kLost:
        return false;
      case Try::kFailed:
        break;
    }
    // The second try always goes in two pieces, from the first byte.
    return TryWrite(frame, size, true) == Try::kWritten;
  }
  void Shutdown() override { shut_ = true; }

 private:
  enum class Try { kWritten, kFailed, kLost };
  // The channel's writes of one try.
  Try TryWrite(const std::uint8_t* frame, std::int32_t length, bool halves) {
    std::shared_ptr<PhoneChannel> channel = this->channel();
    if (!channel || shut_) return Try::kFailed;  // a null channel fails as a null reference does
    if (!halves) return Failed(channel->WriteData(frame, length)) ? Try::kFailed : Try::kWritten;
    std::int32_t half = length / 2;
    if (Failed(channel->WriteData(frame, half))) return Try::kFailed;
    if (Failed(channel->WriteData(frame + half, length - half))) {
      // The first half went: a second try of the whole frame would put that half on the
      // stream twice and every later frame out of step. Only the rest is tried again.
      std::shared_ptr<PhoneChannel> again = this->channel();
      if (again && !Failed(again->WriteData(frame + half, length - half))) return Try::kWritten;
      return Try::kLost;
    }
    return Try::kWritten;
  }

  ChannelSink* sink_;
  mutable Mutex lock_;
  std::shared_ptr<PhoneChannel> channel_ KAVLEN_GUARDED_BY(lock_);
  std::atomic<bool> shut_{false};
};

namespace {

// The program's link: the client's Run, state and slot.
class UsbLink final : public Link {
 public:
  explicit UsbLink(USBClient* client) : client_(client) {}
  ~UsbLink() override {
    Join();
    client_->ReleaseChannel();
    client_->Release();
  }
  int Run() override { return client_->Run(); }
  LinkUp Poll() override {
    switch (client_->state()) {
      case USBClient::kWaiting:
        return LinkUp::kWaiting;
      case USBClient::kConnected:
        return LinkUp::kUp;
      default:
        return LinkUp::kFailed;
    }
  }
  LinkFace Face() const override {
    LinkFace face;
    face.icon = kBitmapUsb;
    face.connection_text = "USB";
    face.waiting_status = "Waiting for BlackBerry";
    face.connected_status = kTextConnectedToBlackBerry;
    return face;
  }
  SendOutcome Send(std::uint8_t* frame, std::uint32_t count) override {
    return client_->slot().Send(frame, count + kLinkFrameHeader);
  }

 protected:
  void Wake() override { client_->slot().Close(); }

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

void WipeText(char* text) {
  if (!text) return;
  volatile char* p = text;
  while (*p) *p++ = 0;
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
  if (std::shared_ptr<ChannelConnection> connection = Connection()) connection->sink().data.Set();
  return kResultOk;
}

HResult USBClient::OnChannelClosed() {
  if (std::shared_ptr<ChannelConnection> connection = Connection()) connection->sink().closed.Set();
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
    WipeBytes(text.get(), kPasswordCapacity);
    ShowStatus(kTextPasswordNull);
    StopEvent().Set();
    CloseChannel();
    return kResultFail;
  }
  text[kPasswordCapacity - 1] = '\0';
  const char* hash_text = hash(text.get());
  WipeBytes(text.get(), kPasswordCapacity);
  text.reset();
  HashTextToAnswer(hash_text ? hash_text : "", answer);
  // The digest's text stays in the library's buffer until the thread hashes again: the
  // program keeps no hash, so it goes now (the library leaves the buffer to its caller).
  WipeText(const_cast<char*>(hash_text));
  return kResultOk;
}

std::shared_ptr<ChannelConnection> USBClient::Connection() const {
  return std::static_pointer_cast<ChannelConnection>(slot_.Current());
}

std::shared_ptr<ChannelConnection> USBClient::TakeChannel() {
  std::shared_ptr<ChannelConnection> connection = Connection();
  if (!connection) return nullptr;
  slot_.Withdraw(connection.get());
  return connection->Release() ? connection : nullptr;
}

bool USBClient::ReleaseChannel() {
  return TakeChannel() != nullptr;
}

void USBClient::CloseChannel() {
  // Only a channel released here has a closed notice to wait for.
  if (std::shared_ptr<ChannelConnection> released = TakeChannel())
    released->sink().closed.Wait(kChannelClosedWaitMs);
  StopEvent().Set();
}

bool USBClient::Write(const std::uint8_t* frame, std::int32_t length) {
  if (!frame || length < 1) return false;
  return slot_.Send(frame, static_cast<std::uint32_t>(length)).kind == SendOutcome::Kind::kSent;
}

bool USBClient::Read(ChannelConnection& connection, std::uint8_t* destination,
                     std::uint32_t capacity, std::uint32_t* read) {
  *read = 0;
  // The channel is copied out for each call and let go before any wait, so that a release
  // elsewhere is its last reference and its close notice comes.
  std::shared_ptr<PhoneChannel> channel = connection.channel();
  if (!channel) {
    // Released under the loop (a cancelled password request): the channel is closed, not a
    // sign that the Desktop Manager is missing.
    Trace("Port closed\n");
    return false;
  }
  std::uint32_t pending = 0;
  Check(channel->GetPendingCount(&pending));  // raised to Run
  if (pending == 0) {
    channel.reset();
    ChannelSink& sink = connection.sink();
    switch (WaitAny({sink.data.waitable(), sink.closed.waitable(), StopEvent().waitable()},
                    kInfinite)) {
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
    channel = connection.channel();
    if (!channel) {
      Trace("Port closed\n");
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
  // A failure that every attempt meets again (no Desktop Manager at all) is shown once: a
  // front-end whose boxes do not wait would otherwise show it twice a second.
  if (error.result == last_reported_) return;
  last_reported_ = error.result;
  std::string text = ErrorText(manager_, error.result);
  if (text == kTextInvalidPointer) {
    std::string missing = manager_.MissingText();
    text = missing.empty() ? kTextDesktopManagerMissing : missing;
  }
  ShowMessageBox(text, kCaptionUsbClientError);
}

void USBClient::InboundLoop(ChannelConnection& connection) {
  // A new channel starts a new stream: nothing of the last one may be taken for its first frame.
  receive_.Clear();
  // The reason needs no line of its own: Read and the deliveries have written theirs.
  receive_.Run([this, &connection](std::uint8_t* room, std::uint32_t size) {
    std::uint32_t got = 0;
    if (!Read(connection, room, size, &got)) return SourceRead::Ended();
    return SourceRead::Bytes(got);
  });
}

bool USBClient::Attempt() {
  manager_.InitializeThread();
  std::shared_ptr<DesktopManagerRoot> root;
  if (Failed(manager_.CreateRoot(&root))) root = nullptr;

  std::shared_ptr<PhoneList> list = GetPhoneList(root);
  // The Desktop Manager answers: a failure met from here on is shown again.
  last_reported_ = kResultOk;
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
  if (GetCount(list) == 0) return true;
  std::shared_ptr<PhoneEntry> phone = FirstPhone(list);
  ShowStatus(kTextLookingForApplication);

  std::shared_ptr<ChannelConnection> connection;
  for (;;) {
    // Each channel gets an event sink of its own.
    auto* sink = new ChannelSink(this);
    if (!sink->valid()) {
      sink->Release();
      return false;
    }
    connection = std::make_shared<ChannelConnection>(sink);
    try {
      phone = FirstPhone(list);
      std::shared_ptr<PhoneChannel> channel;
      Check(Use(phone).OpenChannel(kChannelName, &connection->sink(), &channel));
      connection->Set(std::move(channel));
      break;
    } catch (const DesktopManagerError&) {
      // A password request the user cancelled has stopped the program: its status stays.
      if (StopEvent().IsSet()) throw DesktopManagerError{kResultQuit};
      ShowStatus(kTextStartInUsbMode);
      if (StopEvent().Wait(kChannelRetryMs)) throw DesktopManagerError{kResultQuit};
    }
  }
  // The pump's way to the channel; refused once the link stops, and the attempt ends.
  if (!slot_.Publish(connection)) return true;

  // Up before the status says so: whoever reads the status finds the link carrying packets.
  state_ = kConnected;
  LinkDown = false;
  ShowStatus(kTextConnectedToBlackBerry);
  if (hooks_.link_up) hooks_.link_up();
  InboundLoop(*connection);
  return true;
}

int USBClient::Run() {
  bool events_made = true;
  while (KeepRunning) {
    try {
      events_made = Attempt();
    } catch (const DesktopManagerError& error) {
      ReportError(error);
      // A front-end whose boxes do not wait would otherwise turn a lasting failure (no Desktop
      // Manager at all) into a loop without pause.
      if (KeepRunning && error.result != kResultQuit && StopEvent().Wait(kPhoneCheckMs))
        KeepRunning = false;
    }
    if (!events_made) break;
    if (KeepRunning) {
      LinkDown = true;
      LinkLost = true;
      // The ended channel goes; a close notice it sends later reaches only its own sink.
      TakeChannel();
      if (AdapterRecord* record = WriteOverlapped) record->event().Reset();
    }
  }

  if (std::shared_ptr<ChannelConnection> released = TakeChannel())
    released->sink().closed.Wait(kChannelClosedWaitMs);
  StopEvent().Set();
  state_ = kEnded;
  return events_made ? 1 : 0;
}

std::unique_ptr<Link> CreateUsbLink(DesktopManager& manager, UsbClientHooks hooks) {
  return std::make_unique<UsbLink>(new USBClient(manager, std::move(hooks)));
}

}  // namespace kavlen
