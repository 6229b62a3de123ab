/*
 * Starts a program with its output caught in a pipe and follows it to its end. Spawn launches the
 * child and keeps the pipe's read end plus a pidfd, and ReadSome moves bytes from the pipe into
 * output_. WaitForOutput and WaitExit call it against a deadline; WaitExit also reaps the child
 * and sets exited_, which stops Signal and the destructor from using the process id again.
 * RunCommand joins these steps for a command that ends by itself.
 */
#include "tests/phone-lab/support/child_process.h"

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

namespace phonelab::testing {
namespace {

int Remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // A negative timeout makes poll wait without end, so a deadline already passed counts as 0.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Spawn(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env) {
  int pipe_fds[2];
  // O_CLOEXEC closes both original ends in the child; the copies that dup2 puts on stdout and
  // stderr do not carry the flag and stay open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Only names are compared, so an extra "PATH=/x" drops the inherited "PATH=/bin".
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& extra : env) {
      if (extra.substr(0, extra.find('=')) == name) replaced = true;
    }
    if (!replaced) environment.push_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  // These arrays point into arg_storage and environment, so neither may change until the spawn has
  // returned.
  std::vector<char*> args, envp;
  std::vector<std::string> arg_storage = argv;
  for (std::string& a : arg_storage) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The test's own signal mask must not be inherited: the child would ignore our signals.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  const int result =
      ::posix_spawnp(&child->pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now; left open, it would keep the pipe from reaching its
  // end after the child exits.
  if (result != 0) {
    ::close(pipe_fds[0]);
    return nullptr;
  }
  child->out_fd_ = pipe_fds[0];
  // A pidfd turns readable when the process ends, which lets WaitExit poll for the exit and for
  // output in one call.
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, child->pid_, 0));
  return child;
}

ChildProcess::~ChildProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

void ChildProcess::Signal(int signal_number) {
  // Once the child is reaped, its id may belong to another process.
  if (!exited_) ::kill(pid_, signal_number);
}

// True means only that the end was not reached: a timeout or an interrupted poll also gives true
// with nothing added, so callers need their own deadline.
bool ChildProcess::ReadSome(int timeout_ms) {
  if (out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return true;
  char chunk[4096];
  const ssize_t got = ::read(out_fd_, chunk, sizeof chunk);
  if (got <= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  output_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (output_.find(text) == std::string::npos) {
    if (Remaining(deadline) == 0 || !ReadSome(Remaining(deadline))) {
      return output_.find(text) != std::string::npos;
    }
  }
  return true;
}

std::optional<int> ChildProcess::WaitExit(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!exited_) {
    // Output first, so that a child filling the pipe is never left blocked.
    while (out_fd_ >= 0) {
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !ReadSome(0)) break;
    }
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
    // With 0 left, the poll below still looks once, so a child that has already ended is seen even
    // with a timeout of 0.
    const int left = Remaining(deadline);
    if (::poll(fds, out_fd_ >= 0 ? 2 : 1, left) < 0 && errno != EINTR) return std::nullopt;
    if ((fds[0].revents & POLLIN) != 0) {
      if (::waitpid(pid_, &status_, 0) == pid_) exited_ = true;
    } else if (left == 0) {
      return std::nullopt;
    }
  }
  // Bytes written just before the exit may still be in the pipe. A grandchild could hold it open
  // without writing, hence a poll that does not wait.
  while (ReadSome(0) && out_fd_ >= 0) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return std::nullopt;
}

std::optional<int> ChildProcess::TermSignal() const {
  if (exited_ && WIFSIGNALED(status_)) return WTERMSIG(status_);
  return std::nullopt;
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         int timeout_ms) {
  CommandResult result;
  std::unique_ptr<ChildProcess> child = ChildProcess::Spawn(argv, env);
  if (!child) return result;
  result.exit_code = child->WaitExit(timeout_ms);
  result.output = child->output();
  return result;
}

}  // namespace phonelab::testing
