// The phone program's log: one line per event of the relay, each connection's lines prefixed
// with its key ("203.0.113.10:80 40000: connected"), so that a log can be followed connection by
// connection. It goes to standard error, or to a file in a folder given on the command line (the
// application passes its files folder), where it is kept below kMaxFileBytes: past that the file
// becomes kavlen-relay.log.1 (replacing the one before) and a new one starts. Nothing secret is
// ever written: addresses, ports, byte counts and reasons only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "wire/relay_protocol.h"

namespace kavlen::phone {

class RelayLog {
 public:
  using Sink = std::function<void(const std::string& line)>;
  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;
  static constexpr const char kFileName[] = "kavlen-relay.log";

  // To standard error.
  RelayLog() = default;
  // To `sink`, a line at a time without its newline (tests).
  explicit RelayLog(Sink sink) : sink_(std::move(sink)) {}
  ~RelayLog();
  RelayLog(const RelayLog&) = delete;
  RelayLog& operator=(const RelayLog&) = delete;

  // From now on to kFileName in `folder` (which must exist). False, with the reason, when the
  // file cannot be opened; the log then stays where it was.
  bool OpenFolder(const std::string& folder, std::string* error);

  void Line(const std::string& text);
  void Connection(const RelayKey& key, const std::string& event);

 private:
  void Write(const std::string& line);
  void Rotate();

  Sink sink_;
  int fd_ = -1;  // the file, when there is one
  std::string path_;
  std::size_t file_bytes_ = 0;
};

}  // namespace kavlen::phone
