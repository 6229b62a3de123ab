/*
 * Plays a Desktop Manager on a Unix-domain socket: it lists phones, asks for the device password
 * and opens one channel at a time to the phone's application. Run() is a single poll loop that
 * owns the client, channel and phone state; other threads reach it only through Command(), which
 * queues and wakes it. Channel data passes through a socket pair to an application thread, with a
 * buffer in each direction. Start() has to succeed before Run() or Command() is used.
 */
#include "tools/phone-lab/desktop_manager_sim.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "blackberry/desktop_manager_wire.h"

namespace phonelab {
namespace {

namespace wire = kavlen::dmwire;

// Identifiers count up from here, so three phones are 0x2A000001 to 0x2A000003.
constexpr std::uint32_t kFirstPhone = 0x2A000001;
constexpr kavlen::HResult kRefused = kavlen::kResultFail;
// Data held for a program that does not read before the channel's stream is no longer read.
constexpr std::size_t kMaxToProgram = 1u << 20;

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The buffer starts at the size of the largest digest and is cut to what was written, 20 bytes for
// SHA-1.
std::vector<std::uint8_t> Sha1(const char* text, std::size_t size) {
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(text, size, digest.data(), &length, EVP_sha1(), nullptr);
  digest.resize(length);
  return digest;
}

}  // namespace

bool LoadPasswordDigest(const std::string& path, std::vector<std::uint8_t>* digest,
                        std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  std::getline(in, line);
  // A file with CRLF line ends must give the same digest as one with LF, and getline() leaves the
  // carriage return in place.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *digest = Sha1(line.data(), line.size());
  // Writing through a volatile pointer keeps the compiler from dropping the clearing of a string
  // that is not read again.
  volatile char* p = line.data();
  for (std::size_t i = 0; i < line.size(); ++i) p[i] = 0;
  return true;
}

// Names must match exactly; an unknown one returns false and leaves command unchanged.
bool DesktopManagerSim::ParseCommand(const std::string& line, DesktopManagerCommand* command) {
  static const std::map<std::string, DesktopManagerCommand> kNames = {
      {"plug", DesktopManagerCommand::kPlug},
      {"unplug", DesktopManagerCommand::kUnplug},
      {"app-start", DesktopManagerCommand::kAppStart},
      {"app-quit", DesktopManagerCommand::kAppQuit},
      {"close", DesktopManagerCommand::kClose},
      {"stop", DesktopManagerCommand::kStop},
  };
  auto it = kNames.find(line);
  if (it == kNames.end()) return false;
  *command = it->second;
  return true;
}

DesktopManagerSim::DesktopManagerSim(DesktopManagerOptions options, int device_fd, Log log)
    : options_(std::move(options)),
      log_(std::move(log)),
      application_(device_fd, [this](const std::string& line) { LogLine(line); }),
      attempts_left_(options_.attempts) {
  for (std::uint32_t i = 0; i < options_.phones; ++i) plugged_.insert(kFirstPhone + i);
}

// Stopping the application and closing the lab's end come before the join, since either may be
// what lets the application thread finish. That thread closes its own end of the pair.
DesktopManagerSim::~DesktopManagerSim() {
  application_.Stop();
  if (channel_stream_ >= 0) close(channel_stream_);
  if (application_thread_.joinable()) application_thread_.join();
  for (auto& [fd, client] : clients_) close(fd);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (control_fd_ >= 0) close(control_fd_);
}

void DesktopManagerSim::LogLine(const std::string& line) {
  if (log_) log_(line);
}

bool DesktopManagerSim::Start(std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (options_.socket_path.empty() || options_.socket_path.size() >= sizeof address.sun_path) {
    *error = "socket path '" + options_.socket_path + "' does not fit";
    return false;
  }
  // The NUL is not copied; it comes from the zeroed structure, and the length check above keeps
  // room for it.
  std::memcpy(address.sun_path, options_.socket_path.data(), options_.socket_path.size());
  unlink(options_.socket_path.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 16) != 0) {
    *error = options_.socket_path + ": " + std::strerror(errno);
    return false;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!options_.control_fifo.empty()) {
    // Opened for writing too, so that the FIFO never reads as ended between writers.
    control_fd_ = open(options_.control_fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (control_fd_ < 0) {
      *error = options_.control_fifo + ": " + std::strerror(errno);
      return false;
    }
  }
  LogLine("desktop manager: listening on " + options_.socket_path + ", " +
          std::to_string(plugged_.size()) + " phone(s) plugged" +
          (options_.password_digest ? ", device password set" : ""));
  return true;
}

// May be called from a thread other than Run()'s. The command is queued before the wake descriptor
// is written, so a woken loop finds it there.
void DesktopManagerSim::Command(DesktopManagerCommand command) {
  {
    std::lock_guard<std::mutex> hold(commands_mutex_);
    commands_.push_back(command);
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = write(wake_fd_, &one, sizeof one);
}

// Runs on Run()'s thread only, for queued commands and control lines alike, and so changes the
// state without a lock.
void DesktopManagerSim::Apply(DesktopManagerCommand command) {
  switch (command) {
    case DesktopManagerCommand::kPlug:
      // A plug while this phone is already present changes nothing: it neither locks the phone
      // again nor resets the attempts.
      if (plugged_.insert(kFirstPhone).second) {
        // A phone plugged in again is locked again.
        unlocked_ = false;
        attempts_left_ = options_.attempts;
        LogLine("desktop manager: phone plugged");
      }
      break;
    case DesktopManagerCommand::kUnplug:
      // Removes all phones while plug brings back only the first, so starting with three, unplug
      // and plug leave one.
      plugged_.clear();
      LogLine("desktop manager: phone unplugged");
      CloseChannel("phone unplugged", true);
      break;
    case DesktopManagerCommand::kAppStart:
      // The start option doubles as the live state that TryOpen() looks at.
      options_.app_listening = true;
      LogLine("desktop manager: application started");
      break;
    case DesktopManagerCommand::kAppQuit:
      options_.app_listening = false;
      LogLine("desktop manager: application quit");
      CloseChannel("application quit", true);
      break;
    case DesktopManagerCommand::kClose:
      CloseChannel("closed on command", true);
      break;
    case DesktopManagerCommand::kStop:
      stopping_ = true;
      break;
  }
}

// Applies each complete line and keeps an unfinished one for the next read. A line that passes
// 4096 bytes without a newline is discarded, which bounds the buffer.
void DesktopManagerSim::ReadControl() {
  char chunk[256];
  ssize_t n = read(control_fd_, chunk, sizeof chunk);
  if (n <= 0) return;
  control_buffer_.append(chunk, static_cast<std::size_t>(n));
  std::size_t end;
  while ((end = control_buffer_.find('\n')) != std::string::npos) {
    std::string line = control_buffer_.substr(0, end);
    control_buffer_.erase(0, end + 1);
    DesktopManagerCommand command;
    if (ParseCommand(line, &command))
      Apply(command);
    else
      LogLine("desktop manager: unknown command '" + line + "'");
  }
  if (control_buffer_.size() > 4096) control_buffer_.clear();
}

void DesktopManagerSim::Accept() {
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) clients_[fd];
}

// Queues the error and marks the client closing, so that Run() stops reading from it and drops it
// once the error has been sent. The connection is not closed here.
void DesktopManagerSim::Refuse(Client& client, const std::string& why) {
  LogLine("desktop manager: channel refused: " + why);
  client.out += wire::EncodeError(kRefused);
  client.closing = true;
  client.role = Role::kRoot;
}

// Decides an open request, and runs again after each password answer. The repeat is what sends the
// next challenge after a wrong answer, and it also notices a phone unplugged or an application
// quit while the program was asking for the password.
void DesktopManagerSim::TryOpen(int fd, Client& client) {
  if (!plugged_.count(client.phone)) return Refuse(client, "no such phone plugged");
  if (!options_.app_listening) return Refuse(client, "the application does not listen");
  if (options_.password_digest && !unlocked_) {
    client.role = Role::kOpening;
    LogLine("desktop manager: password requested, " + std::to_string(attempts_left_) +
            " attempts remaining");
    client.out += wire::EncodeChallenge(attempts_left_);
    return;
  }
  OpenChannel(fd, client);
}

void DesktopManagerSim::OpenChannel(int fd, Client& client) {
  // This also joins the previous application thread; assigning a new thread to one that is still
  // joinable would terminate the process.
  CloseChannel("replaced by a new channel", true);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return Refuse(client, std::string("stream pair: ") + std::strerror(errno));
  // Only the loop's end is non-blocking. The application's end stays blocking, as it has a thread
  // to itself.
  SetNonBlocking(pair[0]);
  channel_client_ = fd;
  channel_stream_ = pair[0];
  to_application_.clear();
  // The thread owns its end and closes it when the application returns; the loop then reads end of
  // stream and closes the channel.
  application_thread_ = std::thread([this, stream = pair[1]] {
    application_.Run(stream);
    close(stream);
  });
  client.role = Role::kChannel;
  client.out += wire::Encode(wire::kOpened);
  LogLine("desktop manager: channel VEP_NA opened");
}

// Does nothing when no channel is up, so callers need not check. With tell_program the client gets
// a closing message and is dropped after it is sent; it is false when the client is already going
// away. Bytes still waiting for the application are discarded.
void DesktopManagerSim::CloseChannel(const std::string& why, bool tell_program) {
  if (channel_stream_ < 0) return;
  auto it = clients_.find(channel_client_);
  if (tell_program && it != clients_.end()) {
    it->second.out += wire::Encode(wire::kClosed);
    it->second.closing = true;
    it->second.role = Role::kRoot;
  }
  // The application's stream ends with the lab's end of it.
  close(channel_stream_);
  channel_stream_ = -1;
  channel_client_ = -1;
  to_application_.clear();
  if (application_thread_.joinable()) application_thread_.join();
  LogLine("desktop manager: channel closed: " + why);
}

// Returns false for a message that does not fit the client's role, which drops the connection. A
// refusal returns true, because its error still has to be delivered. List and open belong to
// kRoot, answer and refuse to kOpening, write to kChannel.
bool DesktopManagerSim::Handle(int fd, Client& client, std::uint8_t type,
                               const std::vector<std::uint8_t>& body) {
  switch (type) {
    case wire::kList: {
      if (client.role != Role::kRoot) return false;
      client.out +=
          wire::EncodePhones(std::vector<std::uint32_t>(plugged_.begin(), plugged_.end()));
      return true;
    }
    case wire::kOpen: {
      std::u16string name;
      if (client.role != Role::kRoot || !wire::ParseOpen(body, &client.phone, &name)) return false;
      if (name != u"VEP_NA") {
        Refuse(client, "no application listens on that channel");
        return true;
      }
      TryOpen(fd, client);
      return true;
    }
    case wire::kAnswer: {
      // An answer of the wrong size drops the connection without costing an attempt.
      if (client.role != Role::kOpening || body.size() != kavlen::kChallengeAnswerSize)
        return false;
      // The digest is present here, since TryOpen() sets kOpening only when the options hold one.
      if (body == *options_.password_digest) {
        // Stays set for later channels, which then open without a challenge, until a phone is
        // plugged in anew.
        unlocked_ = true;
        attempts_left_ = options_.attempts;
        LogLine("desktop manager: password accepted");
        client.role = Role::kRoot;
        TryOpen(fd, client);
        return true;
      }
      // With 10 attempts the first wrong answer brings a challenge showing 9; the tenth reaches 0,
      // refuses the channel and sets the count back to 10.
      --attempts_left_;
      LogLine("desktop manager: password wrong");
      if (attempts_left_ == 0) {
        attempts_left_ = options_.attempts;
        Refuse(client, "no password attempts remaining");
        return true;
      }
      client.role = Role::kRoot;
      TryOpen(fd, client);
      return true;
    }
    case wire::kRefuse:
      if (client.role != Role::kOpening) return false;
      Refuse(client, "the password request was cancelled");
      return true;
    case wire::kWrite:
      if (client.role != Role::kChannel) return false;
      if (fd == channel_client_) to_application_.append(body.begin(), body.end());
      return true;
    default:
      return false;
  }
}

bool DesktopManagerSim::ReadClient(int fd, Client& client) {
  std::uint8_t chunk[65536];
  ssize_t n = read(fd, chunk, sizeof chunk);
  // Having nothing to read just now keeps the client; other errors and end of stream give it up.
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  client.in.insert(client.in.end(), chunk, chunk + n);
  std::size_t at = 0;
  for (;;) {
    wire::Message message;
    std::size_t used = 0;
    // One read may hold several messages or part of one. Finished ones are skipped by moving the
    // offset and erased together after the loop; the rest waits for more bytes.
    wire::Cut cut = wire::CutMessage(client.in.data() + at, client.in.size() - at, &message, &used);
    if (cut == wire::Cut::kBad) return false;
    if (cut == wire::Cut::kNeedMore) break;
    at += used;
    if (!Handle(fd, client, message.type, message.body)) {
      LogLine("desktop manager: connection dropped: unexpected message");
      return false;
    }
  }
  client.in.erase(client.in.begin(), client.in.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

void DesktopManagerSim::Run() {
  while (!stopping_) {
    // The list is built anew each round, as descriptors come and go. poll() ignores negative ones,
    // so the control entry keeps index 2 even without a FIFO.
    std::vector<pollfd> fds = {
        {listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {control_fd_, POLLIN, 0}};
    std::size_t channel_at = fds.size();
    short channel_events = 0;
    if (channel_stream_ >= 0) {
      auto it = clients_.find(channel_client_);
      // At 1 MiB waiting for a slow program the stream is left unread; its socket buffer fills and
      // holds the application back.
      if (it != clients_.end() && it->second.out.size() < kMaxToProgram) channel_events |= POLLIN;
      if (!to_application_.empty()) channel_events |= POLLOUT;
    }
    // With no events wanted the entry becomes -1: poll() reports a hang-up even when unasked, and
    // the loop would spin on it. The slot stays, so later indexes hold.
    fds.push_back({channel_events ? channel_stream_ : -1, channel_events, 0});
    std::size_t clients_at = fds.size();
    // Ties each poll result to its descriptor, since Accept() may add a client to the map before
    // the results are used.
    std::vector<int> order;
    for (auto& [fd, client] : clients_) {
      fds.push_back(
          {fd,
           static_cast<short>((client.closing ? 0 : POLLIN) | (client.out.empty() ? 0 : POLLOUT)),
           0});
      order.push_back(fd);
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t ignored = read(wake_fd_, &count, sizeof count);
      std::deque<DesktopManagerCommand> commands;
      {
        std::lock_guard<std::mutex> hold(commands_mutex_);
        commands.swap(commands_);
      }
      for (DesktopManagerCommand command : commands) Apply(command);
      continue;  // descriptors may have changed
    }
    if (fds[2].revents) {
      ReadControl();
      continue;
    }
    if (fds[0].revents) Accept();

    short ready = fds[channel_at].revents;
    if (ready && channel_stream_ >= 0) {
      if (ready & POLLOUT) {
        // A short write leaves the rest for the next round. This is a plain write(), so it relies
        // on SIGPIPE being ignored, as main() arranges.
        ssize_t n = write(channel_stream_, to_application_.data(), to_application_.size());
        if (n > 0) to_application_.erase(0, static_cast<std::size_t>(n));
      }
      if (ready & (POLLIN | POLLHUP | POLLERR)) {
        // Sized so that whatever one read returns fits a single data message.
        std::uint8_t chunk[wire::kMaxData];
        ssize_t n = read(channel_stream_, chunk, sizeof chunk);
        if (n > 0) {
          clients_[channel_client_].out +=
              wire::Encode(wire::kData, chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          CloseChannel("the application's stream ended", true);
        }
      }
    }

    for (std::size_t i = 0; i < order.size(); ++i) {
      int fd = order[i];
      short revents = fds[clients_at + i].revents;
      auto it = clients_.find(fd);
      if (it == clients_.end() || !revents) continue;
      Client& client = it->second;
      bool keep = true;
      if (revents & POLLOUT) {
        ssize_t n = send(fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
        if (n > 0)
          client.out.erase(0, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
          keep = false;
        // A closing client is let go only after its last message has been sent in full.
        if (client.closing && client.out.empty()) keep = false;
      }
      if (keep && (revents & (POLLIN | POLLHUP | POLLERR)) && !client.closing)
        keep = ReadClient(fd, client);
      // A closing client that hung up can take no more output; keeping it would make poll() return
      // at once each round.
      if (keep && (revents & (POLLHUP | POLLERR)) && client.closing) keep = false;
      if (!keep) {
        // The channel goes first, so that channel_client_ no longer names this descriptor when the
        // system hands the same number to a new client.
        if (fd == channel_client_) CloseChannel("released by the program", false);
        close(fd);
        clients_.erase(fd);
      }
    }
  }
}

}  // namespace phonelab
