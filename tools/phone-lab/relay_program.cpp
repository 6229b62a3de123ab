/*
 * Starts the relay program as a child and follows it through two descriptors: a pipe on which it
 * reports that it listens, and a pidfd that turns readable when it ends. After Spawn, WaitReady or
 * the lab's own poll passes their readiness to OnReadyReadable and OnExit. OnExit and Stop both
 * finish in Reap, which resets the state so that Spawn can start the program again. For a started
 * child pid_ stays set until it has been waited for, and running() rests on that.
 */
#include "tools/phone-lab/relay_program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace phonelab {
namespace {

// The descriptor the program writes "ready" to.
constexpr int kReadyFd = 3;

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int s = WTERMSIG(status);
    return "signal " + std::to_string(s) + (s == SIGSYS ? " (SIGSYS: a refused system call)" : "");
  }
  return "status " + std::to_string(status);
}

}  // namespace

RelayProgram::RelayProgram(std::vector<std::string> command, Log log)
    : command_(std::move(command)), log_(std::move(log)) {}

RelayProgram::~RelayProgram() {
  // Destruction may block for up to five seconds while the program winds down; after that it is
  // killed.
  Stop(5000);
}

bool RelayProgram::Spawn(std::string* error) {
  if (running()) return true;
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other children. A write end left open in one of them
  // would hide the end of the pipe from the lab.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> args = command_;
  args.push_back("--ready-fd");
  args.push_back(std::to_string(kReadyFd));
  std::vector<char*> argv;
  // The pointers lead into args, so the strings must be complete before this. A command "a b" runs
  // as "a b --ready-fd 3".
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves the copy open across exec; standard output and error are the lab's own log.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], kReadyFd);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The lab takes its signals on a thread of its own with the rest blocked: the program starts
  // with none blocked and every one at its default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these have to be reset by name.
  for (int s : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int result = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  // posix_spawnp returns the error number itself, so the message is made from result and not from
  // errno.
  if (result != 0) {
    ::close(pipe_fds[0]);
    pid_ = -1;
    *error = "cannot start " + command_[0] + ": " + std::strerror(result);
    return false;
  }
  ready_fd_ = pipe_fds[0];
  // The child has not been waited for yet, so its id cannot have passed to another process, even
  // if it has already ended.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  ready_ = false;
  // Cleared for each start, so that a stop asked of an earlier program does not make this one's
  // own end look requested.
  asked_to_end_ = false;
  std::string line;
  for (const std::string& a : command_) line += (line.empty() ? "" : " ") + a;
  log_("relay program started (pid " + std::to_string(pid_) + "): " + line);
  return true;
}

bool RelayProgram::WaitReady(int timeout_ms, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running() && !ready_) {
    // The rest is worked out anew each round: of 5000 ms, a wake-up after 1200 leaves at most 3800
    // for the next poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      *error = "the relay program did not listen within " + std::to_string(timeout_ms) + " ms";
      return false;
    }
    // Once the pipe is closed without "ready", ready_fd_ is -1. poll skips negative descriptors,
    // and the wait goes on for the exit alone.
    pollfd fds[2] = {{ready_fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) OnReadyReadable();
    // The pipe comes first, so a program that said "ready" and ended in the same round still
    // counts as ready. Its end is left for a later OnExit.
    if (!ready_ && fds[1].revents != 0) OnExit();
  }
  if (!ready_) *error = "the relay program ended before it listened";
  return ready_;
}

void RelayProgram::OnReadyReadable() {
  if (ready_fd_ < 0) return;
  char text[16];
  // This one read decides: end of file or other text leaves ready_ false, and the pipe is closed
  // all the same.
  const ssize_t got = ::read(ready_fd_, text, sizeof text);
  if (got > 0 && std::string(text, static_cast<std::size_t>(got)).starts_with("ready")) {
    ready_ = true;
    log_("relay program listening");
  }
  // Said, or the program closed the pipe without saying it: either way there is no more.
  ::close(ready_fd_);
  ready_fd_ = -1;
}

bool RelayProgram::OnExit() {
  if (!running()) return false;
  int status = 0;
  // WNOHANG makes a call too early harmless: it returns false and the state stays as it was.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  const bool own = !asked_to_end_;
  Reap(status);
  return own;
}

void RelayProgram::Reap(int status) {
  log_("relay program ended: " + Describe(status));
  pid_ = -1;
  ready_ = false;
  CloseDescriptors();
}

void RelayProgram::CloseDescriptors() {
  for (int* fd : {&pidfd_, &ready_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void RelayProgram::Terminate() {
  if (!running()) return;
  // Set before the signal goes out, so that the end it causes is not reported by OnExit as the
  // program's own.
  asked_to_end_ = true;
  ::kill(pid_, SIGTERM);
}

void RelayProgram::Stop(int timeout_ms) {
  if (!running()) return;
  Terminate();
  pollfd p{pidfd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) {
    log_("relay program did not end within " + std::to_string(timeout_ms) + " ms: killed");
    ::kill(pid_, SIGKILL);
  }
  // The wait below can block without a limit of its own, because the child has either ended or
  // been sent SIGKILL, which it cannot catch.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  Reap(status);
}

}  // namespace phonelab
