/*
 * Runs a lab on a thread of its own and talks to it as an ADB host would. RunningLab passes the
 * lab's log lines to LogRecorder, whose waits are woken by each Add. TestHost cuts the TCP stream
 * into messages, and RelayChannel cuts the payloads of an opened stream into phone messages. A
 * test connects, does the handshake and only then opens streams. Channels on one host share its
 * buffer and do not compare stream ids while reading, so only one stream may be in use at a time.
 */
#include "tests/phone-lab/support/lab_harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>

namespace phonelab::testing {
namespace {

bool SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE would end the test program.
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

// ---- LogRecorder

void LogRecorder::Add(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  // Notifying after the lock is released lets a woken waiter take the mutex at once.
  changed_.notify_all();
}

bool LogRecorder::WaitFor(const std::string& text, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before any waiting, so a line logged before the call counts too.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

bool LogRecorder::WaitForCount(const std::string& text, int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    int seen = 0;
    for (const std::string& line : lines_) {
      // Counts lines, not occurrences: a line holding the text twice adds 1.
      if (line.find(text) != std::string::npos) ++seen;
    }
    return seen >= count;
  });
}

bool LogRecorder::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& line : lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> LogRecorder::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is made under the lock, so the caller can walk it while the lab thread goes on
  // logging.
  return lines_;
}

std::string LogRecorder::All() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const std::string& line : lines_) all += line + "\n";
  return all;
}

// ---- RunningLab

RunningLab::RunningLab(LabOptions options) {
  options.address = "127.0.0.1";
  options.port = 0;
  // The relay has to be up first, because its ports go into the options that are moved into the
  // lab below. With a relay command, the caller's own ports stay as given.
  if (options.relay_command.empty()) {
    relay_ = std::make_unique<kavlen::phone::testing::RunningRelay>();
    options.relay_port = relay_->port();
    options.flow_port = relay_->flow_port();
  }
  lab_ = std::make_unique<PhoneLab>(std::move(options),
                                    [this](const std::string& line) { log_.Add(line); });
  std::string error;
  // After a failed start there is no thread, and the reason is found only in the log.
  if (!lab_->Start(&error)) {
    log_.Add("start failed: " + error);
    return;
  }
  thread_ = std::thread([this] { lab_->Run(); });
}

RunningLab::~RunningLab() {
  // The order matters: Stop lets Run return, the join makes sure no thread still uses the lab, and
  // the relay goes last because the lab connects to it.
  lab_->Stop();
  if (thread_.joinable()) thread_.join();
  lab_.reset();
  relay_.reset();
}

// ---- TestHost

TestHost::~TestHost() {
  if (fd_ >= 0) ::close(fd_);
}

bool TestHost::Connect(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(kLoopback);
  address.sin_port = htons(port);
  return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void TestHost::SendRaw(const std::string& bytes) {
  SendAll(fd_, bytes);
}

void TestHost::Send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                    const std::string& payload) {
  SendRaw(EncodeMessage(command, arg0, arg1, payload, version_));
}

std::optional<Message> TestHost::Read(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The buffer is tried before the socket, since one recv may bring several messages or only
    // part of one. Nothing is erased until the header and all of data_length are there, so a wait
    // that runs out midway loses no bytes.
    if (buffer_.size() >= kHeaderSize) {
      Message m;
      m.header = DecodeHeader(reinterpret_cast<const unsigned char*>(buffer_.data()));
      if (buffer_.size() >= kHeaderSize + m.header.data_length) {
        m.payload = buffer_.substr(kHeaderSize, m.header.data_length);
        buffer_.erase(0, kHeaderSize + m.header.data_length);
        if (m.header.data_length > largest_payload_) largest_payload_ = m.header.data_length;
        return m;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

// Whatever still arrives is thrown away rather than buffered, so no Read can follow. A receive
// error, such as a reset, counts as closed just like an orderly end.
bool TestHost::WaitClosed(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return true;
  }
}

std::optional<Message> TestHost::Handshake(std::uint32_t version, std::uint32_t max_payload) {
  version_ = kVersionMin;  // the CNXN itself always carries its sum
  // The length is given because the text ends in a zero byte: 6 characters and the zero make 7.
  Send(kCnxn, version, max_payload, std::string("host::\0", 7));
  std::optional<Message> reply = Read();
  // Both sides use the lower of the two versions from here on; any other reply leaves the minimum
  // in force.
  if (reply && reply->header.command == kCnxn) version_ = std::min(version, reply->header.arg0);
  return reply;
}

std::optional<Message> TestHost::Open(const std::string& service, std::uint32_t* host_id,
                                      std::uint32_t arg1) {
  *host_id = next_id_++;
  // The service name goes out with a closing zero byte; appending "" would add nothing. The reply
  // is simply the next message on the transport.
  Send(kOpen, *host_id, arg1, service + std::string(1, '\0'));
  return Read();
}

std::optional<std::string> TestHost::Drain(std::uint32_t host_id, std::uint32_t device_id) {
  std::string output;
  for (;;) {
    std::optional<Message> m = Read();
    if (!m) return std::nullopt;
    if (m->header.command == kClse) return output;
    if (m->header.command == kWrte) {
      output += m->payload;
      // An ADB sender waits for an OKAY before its next WRTE, so without this the output would
      // stop after one message.
      Send(kOkay, host_id, device_id, "");
    }
  }
}

std::optional<std::string> TestHost::Shell(const std::string& command) {
  std::uint32_t host_id = 0;
  std::optional<Message> reply = Open("shell:" + command, &host_id);
  if (!reply || reply->header.command != kOkay) return std::nullopt;
  return Drain(host_id, reply->header.arg0);
}

// ---- RelayChannel

std::string ProgramMessage(const kavlen::RelayKey& key, std::uint8_t protocol,
                           const std::string& payload, bool close) {
  if (close) return kavlen::phone::testing::RelayCloseBytes(key);
  return kavlen::phone::testing::ProgramMessageBytes(key, protocol, payload);
}

RelayChannel::RelayChannel(TestHost* host, const std::string& service) : host_(host) {
  std::optional<Message> reply = host_->Open(service, &host_id_);
  // In an OKAY, arg1 names the receiver's stream and arg0 the sender's, so arg0 becomes the id to
  // write to.
  ok_ = reply && reply->header.command == kOkay && reply->header.arg1 == host_id_;
  if (ok_) device_id_ = reply->header.arg0;
}

void RelayChannel::Write(const std::string& message) {
  host_->Send(kWrte, host_id_, device_id_, message);
}

std::optional<RelayMessage> RelayChannel::Next(int timeout_ms) {
  for (;;) {
    kavlen::PhoneMessage parsed;
    // Message borders need not match WRTE borders: pending_ may hold several phone messages or the
    // first part of one, so it is parsed before more is read.
    if (kavlen::ParsePhoneMessage(reinterpret_cast<const std::uint8_t*>(pending_.data()),
                                  pending_.size(), 1 << 20,
                                  &parsed) == kavlen::PhoneParse::kMessage) {
      RelayMessage m{
          parsed.key, parsed.kind,
          std::string(reinterpret_cast<const char*>(parsed.payload), parsed.payload_length)};
      pending_.erase(0, parsed.size());
      return m;
    }
    // After a CLSE later calls return at once instead of waiting out the timeout; closed_ tells
    // this case from a timeout.
    if (closed_) return std::nullopt;
    std::optional<Message> adb = host_->Read(timeout_ms);
    if (!adb) return std::nullopt;
    if (adb->header.command == kClse) {
      closed_ = true;
      return std::nullopt;
    }
    // Other messages, such as the OKAY that answers a Write, are passed over.
    if (adb->header.command == kWrte) {
      pending_ += adb->payload;
      host_->Send(kOkay, host_id_, device_id_, "");
    }
  }
}

bool RelayChannel::WaitFor(std::uint8_t kind, const kavlen::RelayKey& key, std::string* data) {
  for (;;) {
    std::optional<RelayMessage> m = Next();
    if (!m) return false;
    // Data is kept before the kind is checked, so when waiting for RelayTcpData itself the final
    // message is in `data` as well. Messages for other keys are dropped.
    if (m->kind == kavlen::RelayTcpData && data != nullptr && m->key == key) *data += m->payload;
    if (m->kind == kind && m->key == key) return true;
  }
}

}  // namespace phonelab::testing
