// Runs the programs the host pushed and asked the phone's shell to start in the background,
// as that shell would, in the lab's own folder: the pushed file is written to
// FOLDER/data/local/tmp/NAME and started there, with the phone's /data/local/tmp in its
// arguments turned into the folder's. Nothing but a file pushed in this run under
// /data/local/tmp is ever executed (the shell service only hands those over). The programs are
// the lab's children, so they share its network namespace; they get /dev/null for input and
// output, end if the lab's loop thread ends, and are ended (TERM, then KILL) with the runner.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace phonelab {

class ProgramRunner {
 public:
  // `folder` empty: a folder of the runner's own under the temporary folder, removed with it.
  explicit ProgramRunner(std::string folder);
  ~ProgramRunner();
  ProgramRunner(const ProgramRunner&) = delete;
  ProgramRunner& operator=(const ProgramRunner&) = delete;

  // Makes FOLDER/data/local/tmp. False with a reason when it cannot.
  bool Start(std::string* error);
  // Writes `bytes` as the program at `phone_path` and starts it with `args`: its pid, or -1
  // with a reason.
  pid_t Launch(const std::string& phone_path, const std::string& bytes,
               const std::vector<std::string>& args, std::string* error);
  // One line for each program that ended since the last call.
  std::vector<std::string> Reap();
  // Where a phone path under /data/local/tmp lies in the folder; other text is left as it is.
  std::string HostPath(const std::string& phone_path) const;
  const std::string& folder() const { return folder_; }
  // True while a program started through the shell runs.
  bool AnyRunning() const { return !running_.empty(); }

 private:
  std::string folder_;
  bool owned_ = false;
  std::map<pid_t, std::string> running_;  // pid -> phone path; the lab's loop thread only
};

}  // namespace phonelab
