// A child process started by a test, with its standard output and error merged into one
// pipe. Only this process is ever signalled, by its own id; it is killed and reaped when the
// object goes if it is still running.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace phonelab::testing {

class ChildProcess {
 public:
  // `env` entries "NAME=value" are added to (or replace in) this process's environment.
  static std::unique_ptr<ChildProcess> Spawn(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env = {});
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Reads output until it contains `text`; false on timeout or end of output.
  bool WaitForOutput(const std::string& text, int timeout_ms);
  // Waits for the exit, reading output meanwhile. The exit code, or none on timeout or a
  // death by signal.
  std::optional<int> WaitExit(int timeout_ms);
  const std::string& output() const { return output_; }
  // The signal that ended the child, once WaitExit saw it end by one.
  std::optional<int> TermSignal() const;
  void Signal(int signal_number);

 private:
  ChildProcess() = default;
  // Reads what is there within `timeout_ms`; false at end of output.
  bool ReadSome(int timeout_ms);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string output_;
};

// Runs a command to its end within `timeout_ms`: exit code and output.
struct CommandResult {
  std::optional<int> exit_code;  // none: timed out (and killed) or died by a signal
  std::string output;
};
CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         int timeout_ms);

}  // namespace phonelab::testing
