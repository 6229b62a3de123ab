// The phone lab's BlackBerry side: a Desktop Manager with its phones, for the tests and the
// demo. It answers the program's Desktop Manager layer on a Unix-domain socket
// (blackberry/desktop_manager_wire.h) and puts the phone's application behind the channel.
//
// Theory of operation. One thread runs Run(): a poll loop over the listening socket, every
// client connection, the open channel's stream and a wake-up descriptor. A connection asks for
// the phone list, or opens the channel "VEP_NA" on a phone: the open succeeds only while the
// phone is plugged and its application listens. A phone with a device password first asks for
// it (attempts remaining, a 20-byte SHA-1 answer); a wrong answer asks again with one attempt
// fewer, and once none remain the open fails and the count starts over. The password is
// asked again after each plug; the lab keeps only its digest and logs neither.
//
// The open channel is a stream pair: the lab's loop moves the program's writes to one end and
// the other end's bytes back as data messages, and the phone's application (FramePhone, on a
// thread of its own) sits on the second end, forwarding packets to the phone's packet device.
// Commands (plug, unplug, the application starting and quitting, closing the channel) come
// from any thread, a control FIFO or signals; closing a channel tells the program (closed) and
// ends the application's stream.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/phone-lab/frame_phone.h"

namespace phonelab {

struct DesktopManagerOptions {
  std::string socket_path;
  std::uint32_t phones = 1;   // plugged at start
  bool app_listening = true;  // the phone's application listens on "VEP_NA"
  // SHA-1 of the device password; none: the phone has no password.
  std::optional<std::vector<std::uint8_t>> password_digest;
  std::uint32_t attempts = 10;
  std::string control_fifo;  // lines: plug, unplug, app-start, app-quit, close, stop
};

enum class DesktopManagerCommand { kPlug, kUnplug, kAppStart, kAppQuit, kClose, kStop };

// Reads the first line of `path` and gives its SHA-1; the text itself is wiped.
bool LoadPasswordDigest(const std::string& path, std::vector<std::uint8_t>* digest,
                        std::string* error);

class DesktopManagerSim {
 public:
  using Log = std::function<void(const std::string& line)>;

  // `device_fd` is the phone's packet device (a TUN device; a packet socket in tests).
  DesktopManagerSim(DesktopManagerOptions options, int device_fd, Log log);
  ~DesktopManagerSim();
  DesktopManagerSim(const DesktopManagerSim&) = delete;
  DesktopManagerSim& operator=(const DesktopManagerSim&) = delete;

  bool Start(std::string* error);
  void Run();
  // From any thread.
  void Command(DesktopManagerCommand command);
  void Stop() { Command(DesktopManagerCommand::kStop); }

  static bool ParseCommand(const std::string& line, DesktopManagerCommand* command);

 private:
  enum class Role { kRoot, kOpening, kChannel };
  struct Client {
    std::vector<std::uint8_t> in;
    std::string out;
    Role role = Role::kRoot;
    std::uint32_t phone = 0;
    bool closing = false;  // dropped once `out` is written
  };

  void Accept();
  bool ReadClient(int fd, Client& client);
  bool Handle(int fd, Client& client, std::uint8_t type, const std::vector<std::uint8_t>& body);
  void Refuse(Client& client, const std::string& why);
  void TryOpen(int fd, Client& client);
  void OpenChannel(int fd, Client& client);
  void CloseChannel(const std::string& why, bool tell_program);
  void Apply(DesktopManagerCommand command);
  void ReadControl();
  void LogLine(const std::string& line);

  DesktopManagerOptions options_;
  Log log_;
  FramePhone application_;

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int control_fd_ = -1;
  std::string control_buffer_;
  std::map<int, Client> clients_;

  std::set<std::uint32_t> plugged_;
  bool unlocked_ = false;
  std::uint32_t attempts_left_;

  // The open channel: the program's connection, the lab's end of the stream pair, and the
  // program's bytes the stream has not taken yet.
  int channel_client_ = -1;
  int channel_stream_ = -1;
  std::string to_application_;
  std::thread application_thread_;

  std::mutex commands_mutex_;
  std::deque<DesktopManagerCommand> commands_;  // guarded by commands_mutex_
  bool stopping_ = false;
};

}  // namespace phonelab
