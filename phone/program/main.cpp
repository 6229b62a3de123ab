// kavlen-relay: the phone program. Starts the relay on 127.0.0.1:4779 and :4780 and runs it
// until SIGTERM, SIGINT or SIGHUP (the application's service stopping it).
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "phone/options.h"
#include "phone/relay.h"
#include "phone/relay_log.h"

int main(int argc, char** argv) {
  using namespace kavlen::phone;
  ProgramOptions options;
  std::string error;
  if (!ParseProgramOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    std::fprintf(stderr, "kavlen-relay: %s\n%s", error.c_str(), Usage().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }

  RelayLog log;
  if (!options.log_folder.empty() && !log.OpenFolder(options.log_folder, &error)) {
    log.Line(error + "; logging to standard error");
  }

  // Sockets report a closed peer as EPIPE, never as a signal.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  // Stop signals become readable on a descriptor the loop watches.
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  if (stop_fd < 0) {
    log.Line(std::string("signalfd failed: ") + std::strerror(errno));
    return 1;
  }
  // One descriptor per connection: take every one the system allows.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  PhoneRelay relay(options.relay, &log);
  if (!relay.Start(&error)) {
    log.Line(error);
    return 1;
  }
  if (options.ready_fd >= 0) {
    [[maybe_unused]] const ssize_t written = write(options.ready_fd, "ready\n", 6);
    close(options.ready_fd);
  }
  const bool ran = relay.Run(stop_fd);
  log.Line("stopped");
  close(stop_fd);
  return ran ? 0 : 1;
}
