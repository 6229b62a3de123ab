// The Desktop Manager on Linux: a client of a local Desktop Manager (the phone lab's simulator)
// over a Unix-domain socket, speaking desktop_manager_wire.h. It translates: each object of the
// port is a connection or a snapshot, each failure a result code, and the events of a channel
// come from a thread of the channel's own, as a server's callbacks come from its threads.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/unix_socket.h"
#include "blackberry/channel_inbound.h"
#include "blackberry/desktop_manager.h"
#include "blackberry/desktop_manager_wire.h"
#include "process/state.h"

namespace kavlen {
namespace {

// The server went away mid-call.
constexpr HResult kResultDisconnected = static_cast<HResult>(0x80010108u);
// How long a request waits for the server's answer.
constexpr int kReplyTimeoutMs = 10000;
// Inbound channel bytes held before the channel's socket is no longer read.
constexpr std::size_t kMaxPendingInbound = 4u << 20;

class Connection {
 public:
  explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}

  static std::unique_ptr<Connection> Open(const std::string& path) {
    if (path.empty()) return nullptr;
    int error = 0;
    UniqueFd fd = ConnectUnixSocket(path, &error);
    if (!fd) return nullptr;
    return std::make_unique<Connection>(std::move(fd));
  }

  // The whole of `bytes`. A server that takes no more never holds a stopping program: the
  // wait for room ends on StopEvent, and the send fails.
  bool Send(const std::string& bytes) {
    std::lock_guard<std::mutex> hold(write_lock_);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n =
          send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd fds[2] = {{fd_.get(), POLLOUT, 0},
                         {static_cast<int>(StopEvent().waitable().handle), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents) return false;
        continue;
      }
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next message; false at the end of the stream, on bytes that cannot be followed, or
  // when `timeout_ms` (-1: none) runs out.
  bool Receive(dmwire::Message* message, int timeout_ms) {
    for (;;) {
      std::size_t used = 0;
      switch (dmwire::CutMessage(in_.data(), in_.size(), message, &used)) {
        case dmwire::Cut::kMessage:
          in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
          return true;
        case dmwire::Cut::kBad:
          return false;
        case dmwire::Cut::kNeedMore:
          break;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      int ready = poll(&p, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      std::uint8_t chunk[65536];
      ssize_t n = read(fd_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      in_.insert(in_.end(), chunk, chunk + n);
    }
  }

  // Ends the stream both ways; a Receive on another thread returns.
  void Shutdown() { shutdown(fd_.get(), SHUT_RDWR); }

 private:
  UniqueFd fd_;
  std::mutex write_lock_;
  std::vector<std::uint8_t> in_;  // the reading thread's only
};

// What a channel's event thread and its holder share.
struct ChannelState {
  std::unique_ptr<Connection> connection;
  ChannelEvents* sink = nullptr;
  std::thread events;

  std::mutex lock;
  std::condition_variable drained;
  ChannelInbound inbound;  // guarded by lock
  bool released = false;   // guarded by lock
};

// The channel's event thread: the password requests while it opens, then data and the close.
// It holds the reference to the sink that OpenChannel took, and drops it at its end.
void RunChannelEvents(std::shared_ptr<ChannelState> state, std::promise<HResult> opened) {
  ChannelEvents* sink = state->sink;
  bool open = false;
  HResult outcome = kResultDisconnected;
  dmwire::Message message;
  while (state->connection->Receive(&message, -1)) {
    if (!open) {
      if (message.type == dmwire::kChallenge) {
        std::uint32_t attempts = 0;
        if (!dmwire::ParseChallenge(message.body, &attempts)) break;
        std::uint8_t answer[kChallengeAnswerSize] = {};
        HResult answered = sink->OnPasswordChallenge(attempts, answer);
        bool sent =
            Failed(answered)
                ? state->connection->Send(dmwire::Encode(dmwire::kRefuse))
                : state->connection->Send(dmwire::Encode(dmwire::kAnswer, answer, sizeof answer));
        volatile std::uint8_t* wipe = answer;
        for (std::size_t i = 0; i < sizeof answer; ++i) wipe[i] = 0;
        if (!sent) break;
        continue;
      }
      if (message.type == dmwire::kOpened && message.body.empty()) {
        open = true;
        opened.set_value(kResultOk);
        continue;
      }
      if (message.type == dmwire::kError && !dmwire::ParseError(message.body, &outcome))
        outcome = kResultDisconnected;
      break;
    }
    if (message.type == dmwire::kData) {
      {
        std::unique_lock<std::mutex> hold(state->lock);
        state->drained.wait(
            hold, [&] { return state->released || state->inbound.Held() < kMaxPendingInbound; });
        if (state->released) break;
        state->inbound.Append(message.body.data(), message.body.size());
      }
      sink->OnDataReady();
      continue;
    }
    break;  // closed, or anything a channel does not carry
  }
  if (open) {
    sink->OnChannelClosed();
  } else {
    opened.set_value(outcome);
  }
  sink->Release();
}

class LinuxChannel final : public PhoneChannel {
 public:
  explicit LinuxChannel(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  ~LinuxChannel() override {
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      state_->released = true;
    }
    state_->drained.notify_all();
    state_->connection->Shutdown();
    // The last reference may go on the event thread itself (from a callback): it then ends on
    // its own, holding the state.
    if (state_->events.get_id() == std::this_thread::get_id())
      state_->events.detach();
    else if (state_->events.joinable())
      state_->events.join();
  }

  HResult GetPendingCount(std::uint32_t* count) override {
    if (!count) return kResultPointer;
    std::lock_guard<std::mutex> hold(state_->lock);
    std::size_t held = state_->inbound.Held();
    *count = held > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(held);
    return kResultOk;
  }

  HResult ReadData(std::uint8_t* destination, std::uint32_t capacity,
                   std::uint32_t* read) override {
    if (!read || (!destination && capacity)) return kResultPointer;
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      *read = static_cast<std::uint32_t>(state_->inbound.Take(destination, capacity));
    }
    state_->drained.notify_all();
    return kResultOk;
  }

  HResult WriteData(const std::uint8_t* source, std::int32_t length) override {
    if (length < 0) return kResultInvalidArgument;
    if (!source && length) return kResultPointer;
    auto size = static_cast<std::size_t>(length);
    for (std::size_t at = 0; at < size || size == 0; at += dmwire::kMaxData) {
      std::size_t piece = std::min<std::size_t>(dmwire::kMaxData, size - at);
      if (!state_->connection->Send(dmwire::Encode(dmwire::kWrite, source + at, piece)))
        return kResultDisconnected;
      if (size == 0) break;
    }
    return kResultOk;
  }

 private:
  std::shared_ptr<ChannelState> state_;
};

class LinuxPhoneEntry final : public PhoneEntry {
 public:
  LinuxPhoneEntry(std::string path, std::uint32_t phone) : path_(std::move(path)), phone_(phone) {}

  HResult OpenChannel(const char16_t* name, ChannelEvents* sink,
                      std::shared_ptr<PhoneChannel>* channel) override {
    if (!name || !sink || !channel) return kResultPointer;
    *channel = nullptr;
    auto state = std::make_shared<ChannelState>();
    state->connection = Connection::Open(path_);
    if (!state->connection) return kResultDisconnected;
    if (!state->connection->Send(dmwire::EncodeOpen(phone_, name))) return kResultDisconnected;
    state->sink = sink;
    sink->AddRef();
    std::promise<HResult> opened;
    std::future<HResult> outcome = opened.get_future();
    state->events = std::thread(RunChannelEvents, state, std::move(opened));
    // A password request may come first: the answer waits for the user.
    HResult result = outcome.get();
    if (Failed(result)) {
      state->events.join();
      return result;
    }
    *channel = std::make_shared<LinuxChannel>(std::move(state));
    return kResultOk;
  }

 private:
  std::string path_;
  std::uint32_t phone_;
};

class LinuxPhoneList final : public PhoneList {
 public:
  LinuxPhoneList(std::string path, std::vector<std::uint32_t> phones)
      : path_(std::move(path)), phones_(std::move(phones)) {}

  HResult GetCount(std::uint32_t* count) override {
    if (!count) return kResultPointer;
    *count = static_cast<std::uint32_t>(phones_.size());
    return kResultOk;
  }

  HResult GetItem(std::uint32_t index, std::shared_ptr<PhoneEntry>* entry) override {
    if (!entry) return kResultPointer;
    *entry = nullptr;
    if (index >= phones_.size()) return kResultInvalidArgument;
    *entry = std::make_shared<LinuxPhoneEntry>(path_, phones_[index]);
    return kResultOk;
  }

 private:
  std::string path_;
  std::vector<std::uint32_t> phones_;
};

class LinuxRoot final : public DesktopManagerRoot {
 public:
  LinuxRoot(std::string path, std::unique_ptr<Connection> connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}

  HResult GetPhoneList(std::shared_ptr<PhoneList>* list) override {
    if (!list) return kResultPointer;
    *list = nullptr;
    if (!connection_->Send(dmwire::Encode(dmwire::kList))) return kResultDisconnected;
    dmwire::Message reply;
    if (!connection_->Receive(&reply, kReplyTimeoutMs)) return kResultDisconnected;
    std::vector<std::uint32_t> phones;
    if (reply.type == dmwire::kPhones && dmwire::ParsePhones(reply.body, &phones)) {
      *list = std::make_shared<LinuxPhoneList>(path_, std::move(phones));
      return kResultOk;
    }
    HResult result = kResultDisconnected;
    if (reply.type == dmwire::kError && dmwire::ParseError(reply.body, &result)) return result;
    return kResultDisconnected;
  }

 private:
  std::string path_;
  std::unique_ptr<Connection> connection_;
};

class LinuxDesktopManager final : public DesktopManager {
 public:
  explicit LinuxDesktopManager(std::string path) : path_(std::move(path)) {}

  HResult InitializeThread() override { return kResultOk; }

  HResult CreateRoot(std::shared_ptr<DesktopManagerRoot>* root) override {
    if (!root) return kResultPointer;
    *root = nullptr;
    std::unique_ptr<Connection> connection = Connection::Open(path_);
    // No server listening: as if the device object's class were not installed.
    if (!connection) return kResultClassNotRegistered;
    *root = std::make_shared<LinuxRoot>(path_, std::move(connection));
    return kResultOk;
  }

  std::optional<std::string> SystemMessage(HResult result) const override {
    // The system's texts for the codes this layer and its server give.
    static const std::map<std::uint32_t, std::string> kTexts = {
        {0x80004002u, "No such interface supported"},
        {0x80004003u, "Invalid pointer"},
        {0x80004005u, "Unspecified error"},
        {0x80010108u, "The object invoked has disconnected from its clients."},
        {0x80040154u, "Class not registered"},
        {0x80070057u, "The parameter is incorrect."},
    };
    auto it = kTexts.find(static_cast<std::uint32_t>(result));
    if (it == kTexts.end()) return std::nullopt;
    return it->second;
  }

  // Here the Desktop Manager is a local server on a socket, not a Windows installation.
  std::string MissingText() const override {
    return "No BlackBerry Desktop Manager answers at " + path_ +
           ". Start one there (the phone lab's desktop-manager-sim, for instance), or name its "
           "socket with --desktop-manager PATH or $KAVLEN_DESKTOP_MANAGER.";
  }

 private:
  std::string path_;
};

std::string DefaultAddress() {
  if (const char* path = std::getenv("KAVLEN_DESKTOP_MANAGER"); path && *path) return path;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::string(runtime) + "/kavlen-desktop-manager";
  return "/tmp/kavlen-desktop-manager-" + std::to_string(getuid());
}

}  // namespace

std::unique_ptr<DesktopManager> CreateDesktopManager(const std::string& address) {
  return std::make_unique<LinuxDesktopManager>(address.empty() ? DefaultAddress() : address);
}

}  // namespace kavlen
