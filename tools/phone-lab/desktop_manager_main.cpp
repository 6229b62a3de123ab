// desktop-manager-sim: a Desktop Manager with a BlackBerry behind it, for the system test and
// the demo. The phone's application forwards the channel's packets to a TUN device in the
// namespace it runs in.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tools/phone-lab/desktop_manager_sim.h"
#include "tools/phone-lab/frame_phone.h"

namespace {

const char kUsage[] =
    "usage: desktop-manager-sim --socket PATH --tun NAME [options]\n"
    "Plays the Desktop Manager and a BlackBerry for tests and the demo.\n"
    "  --socket PATH         where the program's Desktop Manager layer connects\n"
    "  --tun NAME            the phone's TUN device (created when missing)\n"
    "  --phones N            phones plugged at start (default 1)\n"
    "  --unplugged           no phone plugged at start\n"
    "  --app-not-running     the phone's application does not listen until app-start\n"
    "  --password-file FILE  the device password is the first line of FILE\n"
    "  --attempts N          password attempts before the count starts over (default 10)\n"
    "  --control FIFO        lines: plug, unplug, app-start, app-quit, close, stop\n"
    "Signals: SIGUSR1 = close, SIGUSR2 = unplug, SIGINT/SIGTERM = stop.\n";

// Takes a decimal number from 0 to max and leaves out untouched on failure. The check for an empty
// text is needed because strtoul() would return 0 for it with nothing left over. Trailing
// characters, as in "12x", are refused, and "-1" wraps to a huge value that the max check catches.
bool Number(const char* text, unsigned long max, std::uint32_t* out) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (!*text || *end || value > max) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

// Runs the simulator on the calling thread, with a second thread turning signals into commands.
// The device is only borrowed; the simulator is destroyed before this returns, so the caller may
// close it then.
int RunSim(phonelab::DesktopManagerOptions options, int device, const sigset_t& signals) {
  std::string error;
  phonelab::DesktopManagerSim sim(std::move(options), device, [](const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  });
  // Start() comes before the signal thread because Command() writes to the wake descriptor that
  // Start() creates. On failure there is no thread to join yet.
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "desktop-manager-sim: %s\n", error.c_str());
    return 1;
  }
  // The thread holds the simulator by reference, so each way out after this point has to join it
  // before sim goes out of scope.
  std::thread signal_thread([&sim, signals] {
    for (;;) {
      int signal_number = 0;
      if (sigwait(&signals, &signal_number) != 0) continue;
      if (signal_number == SIGUSR1) {
        // Only queues the command; Run() applies it on its own thread, where the channel and
        // client state live.
        sim.Command(phonelab::DesktopManagerCommand::kClose);
      } else if (signal_number == SIGUSR2) {
        sim.Command(phonelab::DesktopManagerCommand::kUnplug);
      } else {
        sim.Stop();
        return;
      }
    }
  });
  sim.Run();
  // Run() ends on a stop signal or a "stop" command; in the second case the signal thread
  // still waits, and a signal to ourselves lets it go.
  kill(getpid(), SIGTERM);
  signal_thread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kLong[] = {
      {"socket", required_argument, nullptr, 's'},
      {"tun", required_argument, nullptr, 't'},
      {"phones", required_argument, nullptr, 'n'},
      {"unplugged", no_argument, nullptr, 'u'},
      {"app-not-running", no_argument, nullptr, 'a'},
      {"password-file", required_argument, nullptr, 'p'},
      {"attempts", required_argument, nullptr, 'A'},
      {"control", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  phonelab::DesktopManagerOptions options;
  std::string tun;
  std::string error;
  int c;
  while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    switch (c) {
      case 's':
        options.socket_path = optarg;
        break;
      case 't':
        tun = optarg;
        break;
      case 'n':
        if (!Number(optarg, 16, &options.phones)) {
          std::fprintf(stderr, "desktop-manager-sim: --phones takes 0 to 16\n");
          return 2;
        }
        break;
      case 'u':
        // Shares the count with --phones, so of the two options the one given last wins.
        options.phones = 0;
        break;
      case 'a':
        options.app_listening = false;
        break;
      case 'p': {
        std::vector<std::uint8_t> digest;
        // Only the digest goes into the options, not the password. An unreadable file ends the
        // program before any device or socket is opened.
        if (!phonelab::LoadPasswordDigest(optarg, &digest, &error)) {
          std::fprintf(stderr, "desktop-manager-sim: %s\n", error.c_str());
          return 2;
        }
        options.password_digest = digest;
        break;
      }
      case 'A':
        // Zero is refused because the simulator takes one off the count before comparing it with
        // zero; starting at 0 it would step past the end and not run out.
        if (!Number(optarg, 1000, &options.attempts) || options.attempts == 0) {
          std::fprintf(stderr, "desktop-manager-sim: --attempts takes 1 to 1000\n");
          return 2;
        }
        break;
      case 'c':
        options.control_fifo = optarg;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      default:
        std::fputs(kUsage, stderr);
        return 2;
    }
  }
  if (options.socket_path.empty() || tun.empty() || optind < argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) sigaddset(&signals, s);
  // Blocked before RunSim() starts threads, which inherit the mask, so that sigwait() is the one
  // place where these signals arrive.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A write to a stream whose other end is gone then returns an error, instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  int device = phonelab::OpenTunDevice(tun, &error);
  if (device < 0) {
    std::fprintf(stderr, "desktop-manager-sim: %s\n", error.c_str());
    return 1;
  }
  int result = RunSim(std::move(options), device, signals);
  // Closed only now, as the simulator's application uses the device until its destructor has
  // joined the application thread.
  close(device);
  return result;
}
