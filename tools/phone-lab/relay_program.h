// The phone program as the lab's phone runs it: a child process in the lab's namespace, started
// when the relay application starts (at the lab's start when the application runs, or on
// `am start`) and ended when it quits. The lab hands it `--ready-fd N` and knows it listens once
// it writes there; the lab also watches it end (a pidfd), so that a program that dies (a trap of
// the system-call filter, say) is seen as an application that is no longer running.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace phonelab {

class RelayProgram {
 public:
  using Log = std::function<void(const std::string& line)>;

  // `command`: the program and its arguments (for example app-sandbox -- kavlen-relay ...).
  RelayProgram(std::vector<std::string> command, Log log);
  ~RelayProgram();
  RelayProgram(const RelayProgram&) = delete;
  RelayProgram& operator=(const RelayProgram&) = delete;

  bool running() const { return pid_ > 0; }
  bool ready() const { return ready_; }

  // Starts the program with "--ready-fd N" added to its arguments. False, with the reason,
  // when it cannot be started.
  bool Spawn(std::string* error);
  // Blocks until the program listens (true) or ends or `timeout_ms` passes (false, with why).
  bool WaitReady(int timeout_ms, std::string* error);

  // For the lab's poll: readable when the program says it listens (-1 once it has), and when it
  // has ended (-1 when none runs).
  int ready_fd() const { return ready_fd_; }
  int exit_fd() const { return pidfd_; }
  void OnReadyReadable();
  // Reaps the program once exit_fd() is readable. True when it ended on its own (not asked to).
  bool OnExit();

  // Asks the program to end (SIGTERM to its own id); OnExit reaps it.
  void Terminate();
  // Ends the program and reaps it: SIGTERM, then SIGKILL after `timeout_ms`.
  void Stop(int timeout_ms);

 private:
  void Reap(int status);
  void CloseDescriptors();

  std::vector<std::string> command_;
  Log log_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int ready_fd_ = -1;
  bool ready_ = false;
  bool asked_to_end_ = false;
};

}  // namespace phonelab
