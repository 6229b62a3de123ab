/*
 * Stores pushed bytes as executable files under a folder that mirrors the phone's /data/local/tmp,
 * and runs them as detached children of the lab. Start has to succeed before Launch, since it
 * settles folder_ and makes the directory that Launch writes into and the child changes to. Launch
 * enters the new pid in running_, Reap takes it out once waitpid has collected it, and the
 * destructor ends whatever is still there before it removes a folder of the runner's own.
 */
#include "tools/phone-lab/program_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace phonelab {
namespace {

constexpr char kPhoneFolder[] = "/data/local/tmp";

// One write may take just part of the bytes, so done moves on until the whole is out. A result of
// 0 counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("ended by signal ") + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace

ProgramRunner::ProgramRunner(std::string folder) : folder_(std::move(folder)) {}

ProgramRunner::~ProgramRunner() {
  // The signal goes to the whole map first, so the programs share one grace period instead of
  // taking one each in turn.
  for (const auto& [pid, path] : running_) ::kill(pid, SIGTERM);
  // A program gets two seconds to end on TERM, then it is killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!running_.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto it = running_.begin(); it != running_.end();) {
      // waitpid gives 0 only while the child still runs. A collected child and an error both drop
      // the entry, so nothing is waited for twice.
      it = ::waitpid(it->first, nullptr, WNOHANG) == 0 ? std::next(it) : running_.erase(it);
    }
    if (!running_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& [pid, path] : running_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (owned_) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

bool ProgramRunner::Start(std::string* error) {
  if (folder_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the X's in place, so pattern holds the real path afterwards. An unset or
    // empty TMPDIR gives /tmp.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/phone-lab.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      *error = "mkdtemp " + pattern + ": " + std::strerror(errno);
      return false;
    }
    folder_ = pattern;
    owned_ = true;
  }
  std::error_code failed;
  std::filesystem::create_directories(folder_ + kPhoneFolder, failed);
  if (failed) {
    *error = "cannot make " + folder_ + kPhoneFolder + ": " + failed.message();
    return false;
  }
  return true;
}

std::string ProgramRunner::HostPath(const std::string& phone_path) const {
  const std::string phone_folder = kPhoneFolder;
  // The added slash keeps a sibling such as /data/local/tmpx from matching. With folder_ /x,
  // /data/local/tmp/a becomes /x/data/local/tmp/a.
  if (phone_path == phone_folder || phone_path.starts_with(phone_folder + "/"))
    return folder_ + phone_path;
  return phone_path;
}

pid_t ProgramRunner::Launch(const std::string& phone_path, const std::string& bytes,
                            const std::vector<std::string>& args, std::string* error) {
  const std::string program = HostPath(phone_path);
  // After Start folder_ is not empty, so an unchanged path means that HostPath found it outside
  // the phone's folder.
  if (program == phone_path) {
    *error = phone_path + " is not under " + kPhoneFolder;
    return -1;
  }
  // Written beside and renamed over, so that a copy still running from an earlier start keeps
  // its file and the new one is whole.
  const std::string fresh = program + ".new";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (fd < 0) {
    *error = "open " + fresh + ": " + std::strerror(errno);
    return -1;
  }
  // The mode given to open is cut by the umask and ignored for a file that already exists; fchmod
  // sets it in both cases.
  const bool written = WriteAll(fd, bytes) && ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!written || ::rename(fresh.c_str(), program.c_str()) != 0) {
    *error = "cannot store " + program + ": " + std::strerror(errno);
    ::unlink(fresh.c_str());
    return -1;
  }

  // Everything the child needs is made before the fork: after it, only calls that are safe in
  // a child of a threaded process.
  std::vector<std::string> argv_text = {phone_path};
  // Only an argument that begins with the phone's folder is turned; --file=/data/local/tmp/a stays
  // as it is. The program's own name remains the phone path.
  for (const std::string& a : args) argv_text.push_back(HostPath(a));
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not grow or change from here on.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = folder_ + kPhoneFolder;
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that ended before prctl took effect would send no death signal; the changed parent
    // id shows that case.
    if (::getppid() != parent) ::_exit(127);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  running_[pid] = phone_path;
  return pid;
}

std::vector<std::string> ProgramRunner::Reap() {
  std::vector<std::string> lines;
  for (auto it = running_.begin(); it != running_.end();) {
    int status = 0;
    // Asking for known pids, not for whichever child ended, leaves the exit status of the lab's
    // other children to their owners.
    if (::waitpid(it->first, &status, WNOHANG) == it->first) {
      lines.push_back(it->second + " (pid " + std::to_string(it->first) + ") " + Describe(status));
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
  return lines;
}

}  // namespace phonelab
