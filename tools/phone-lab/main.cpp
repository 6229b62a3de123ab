// phone-lab: an Android phone on ADB over TCP, for the system test and the demo.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/phone-lab/lab.h"
#include "tools/phone-lab/options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  phonelab::ParsedOptions options;
  std::string error;
  if (!phonelab::ParseOptions(args, &options, &error)) {
    std::fprintf(stderr, "phone-lab: %s\n%s", error.c_str(), phonelab::Usage().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(phonelab::Usage().c_str(), stdout);
    return 0;
  }

  // Signals are taken by one thread with sigwait, so that they reach the lab as ordinary
  // commands instead of interrupting it.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  phonelab::PhoneLab lab(std::move(options.lab), [](const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  });
  if (!lab.Start(&error)) {
    std::fprintf(stderr, "phone-lab: %s\n", error.c_str());
    return 1;
  }
  std::thread signal_thread([&lab, signals] {
    for (;;) {
      int signal_number = 0;
      if (sigwait(&signals, &signal_number) != 0) continue;
      if (signal_number == SIGUSR1) {
        lab.Command(phonelab::LabCommand::kClse);
      } else if (signal_number == SIGUSR2) {
        lab.Command(phonelab::LabCommand::kUnplug);
      } else {
        lab.Stop();
        return;
      }
    }
  });
  lab.Run();
  // Run() ends on a stop signal or a "stop" command; in the second case the signal thread
  // still waits, and a signal to ourselves lets it go.
  kill(getpid(), SIGTERM);
  signal_thread.join();
  return 0;
}
