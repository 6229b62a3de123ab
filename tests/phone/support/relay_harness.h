// Test harness for the phone program: the relay on its own thread, the program's side of the
// stream played over a real loopback socket, and loopback servers with the behaviours the relay
// must cope with. Every wait is bounded; nothing here sleeps to synchronise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "phone/relay.h"
#include "wire/relay_protocol.h"

namespace kavlen::phone::testing {

inline constexpr int kWaitMs = 10000;
inline constexpr std::uint32_t kLoopback = 0x7F000001;

// The relay's log lines, kept for the test to wait on.
class LogLines {
 public:
  void Add(const std::string& line);
  bool WaitFor(const std::string& text, int timeout_ms = kWaitMs);
  bool Contains(const std::string& text) const;
  std::vector<std::string> Lines() const;
  std::string All() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// A started relay on loopback ports of its own, running on a thread until the object goes.
class RunningRelay {
 public:
  explicit RunningRelay(RelayOptions options = {});
  ~RunningRelay();
  bool ok() const { return ok_; }
  std::uint16_t port() const { return relay_->port(); }
  std::uint16_t flow_port() const { return relay_->flow_port(); }
  LogLines& log() { return log_; }
  RelayFigures figures() const { return relay_->figures(); }
  // Waits until the figures satisfy `condition`, looking at them each millisecond.
  bool WaitFigures(const std::function<bool(const RelayFigures&)>& condition,
                   int timeout_ms = kWaitMs) const;

 private:
  LogLines log_;
  std::unique_ptr<RelayLog> relay_log_;
  std::unique_ptr<PhoneRelay> relay_;
  int stop_fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
};

// One phone message, copied out of the stream.
struct Message {
  RelayKey key;
  std::uint8_t kind = 0;
  std::string payload;
  std::uint32_t grant = 0;
};

// The program's side of the relay stream.
class ProgramSide {
 public:
  ProgramSide() = default;
  ~ProgramSide();
  ProgramSide(const ProgramSide&) = delete;
  ProgramSide& operator=(const ProgramSide&) = delete;

  bool Connect(std::uint16_t port);
  void Close();
  int fd() const { return fd_; }
  // Sends all of `bytes`; false when the phone closed the stream.
  bool Send(const std::string& bytes);
  bool Open(const RelayKey& key, const std::string& payload = "");
  bool Data(const RelayKey& key, const std::string& payload);
  bool CloseKey(const RelayKey& key);
  bool Grant(const RelayKey& key, std::uint32_t bytes);
  bool Datagram(const RelayKey& key, const std::string& payload);

  // The next phone message; none on timeout or when the phone closed the stream.
  std::optional<Message> Next(int timeout_ms = kWaitMs);
  // Messages until one of `kind` for `key`; the data of that key on the way is added to `data`,
  // anything else is a failure (left in `unexpected`).
  bool WaitFor(std::uint8_t kind, const RelayKey& key, std::string* data = nullptr,
               int timeout_ms = kWaitMs);
  // True once the phone has closed the stream (anything still coming is read and dropped).
  bool WaitClosedByPhone(int timeout_ms = kWaitMs);
  const std::vector<Message>& unexpected() const { return unexpected_; }

 private:
  int fd_ = -1;
  std::string pending_;
  std::vector<Message> unexpected_;
};

std::string ProgramMessageBytes(const RelayKey& key, std::uint8_t protocol,
                                const std::string& payload);
std::string RelayCloseBytes(const RelayKey& key);

// A loopback TCP server on its own thread: each accepted connection runs `serve` on a thread
// of its own with the connected descriptor, which the server closes afterwards.
class Server {
 public:
  using Serve = std::function<void(int fd)>;
  // `receive_buffer` > 0: the accepted sockets' receive buffer, so that a server that does not
  // read is full early.
  explicit Server(Serve serve, int receive_buffer = 0);
  ~Server();
  std::uint16_t port() const { return port_; }
  bool WaitServed(int count, int timeout_ms = kWaitMs);

  static Serve Echo();                            // echoes until end of stream
  static Serve SendThenClose(std::string bytes);  // sends, then closes
  // Reads until end of stream, then answers "read N" and closes: only a half-close gets its
  // answer.
  static Serve AnswerAfterEnd();

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  Serve serve_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int served_ = 0;         // guarded by mutex_
  std::vector<int> open_;  // connections being served; guarded by mutex_
  std::atomic<bool> stopping_{false};
};

// A gate a server thread waits at until the test opens it (or the wait's bound passes).
class Gate {
 public:
  void Open();
  bool Wait(int timeout_ms = kWaitMs);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A loopback UDP server that answers each datagram with "re:" + the datagram.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// A loopback port on which nothing listens (bound, then closed).
std::uint16_t UnusedTcpPort();
// Bytes of a fixed pseudo-random pattern.
std::string Pattern(std::size_t size, unsigned seed);
// Reads until end of stream or an error; the errno of the error, 0 at end of stream.
int ReadToEnd(int fd, std::string* into, int timeout_ms = kWaitMs);
bool SendAll(int fd, const std::string& bytes);

}  // namespace kavlen::phone::testing
