// bluetooth-sim: a Bluetooth stack with phones in range, for the system test and the demo. It
// answers the program's lab layer on a Unix-domain socket (bluetooth/lab_wire.h) as the radio
// would: an inquiry lists the devices in range with their names, service discovery lists a
// device's RFCOMM services, and a connection to the phone's "Kavlen" service is either a stream
// socket handed to the program (the socket kind of stack) or a pseudo-terminal named as the
// serial port (the WIDCOMM kind). Behind either connection the phone's application
// (FramePhone) forwards the packets to the phone's TUN device.
//
// One connection at a time is up. Commands (a control FIFO, or signals) drop it, take the
// service away or give it back, or stop the lab.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth/lab_wire.h"
#include "tools/phone-lab/frame_phone.h"

namespace {

const char kUsage[] =
    "usage: bluetooth-sim --socket PATH --tun NAME [options]\n"
    "Plays a Bluetooth stack with a phone in range for tests and the demo.\n"
    "  --socket PATH        where the program's lab layer connects\n"
    "  --tun NAME           the phone's TUN device (created when missing)\n"
    "  --stack KIND         widcomm (default): the WIDCOMM kind answers; socket: only the\n"
    "                       socket kind does (the WIDCOMM attempt finds no stack)\n"
    "  --device ADDR=NAME   another device in range (repeatable; NAME may be empty)\n"
    "  --phone-name NAME    the phone's name (default \"Lab Phone\")\n"
    "  --no-service         the phone offers no \"Kavlen\" service until service-on\n"
    "  --control FIFO       lines: drop, service-off, service-on, adapter-off, adapter-on\n"
    "                       (the adapter not ready), server-off, server-on (the stack's\n"
    "                       server gone), stop\n"
    "Signals: SIGUSR1 = drop, SIGINT/SIGTERM = stop.\n";

constexpr std::uint8_t kKavlenChannel = 4;
constexpr std::uint8_t kObexChannel = 9;

// The line and its newline go out in one write call, because the main loop and the client threads
// log at the same time and separate writes could interleave.
void Log(const std::string& line) {
  std::string text = "bluetooth: " + line + "\n";
  [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
}

// Sends one line and, when pass_fd is not negative, a descriptor along with it as SCM_RIGHTS data.
// The receiver gets its own duplicate, so the caller still owns pass_fd and has to close it. The
// result is true only when the whole text was taken in one call.
bool SendLine(int fd, const std::string& line, int pass_fd = -1) {
  std::string text = line + "\n";
  iovec piece{text.data(), text.size()};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  char control[CMSG_SPACE(sizeof(int))] = {};
  // Without a descriptor the control fields stay null and zero from the initialiser, which makes
  // this a plain send.
  if (pass_fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* part = CMSG_FIRSTHDR(&message);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(part), &pass_fd, sizeof pass_fd);
  }
  return sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// One request line, read with a bound.
bool ReadRequest(int fd, std::string* line) {
  // Reading byte by byte leaves anything after the newline in the socket. The five seconds apply
  // to each byte, not to the line as a whole. A line of exactly kLabLineMax bytes still passes if
  // the newline comes next; one more byte fails it.
  for (;;) {
    pollfd fds[1] = {{fd, POLLIN, 0}};
    if (poll(fds, 1, 5000) <= 0) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    if (line->size() >= kavlen::kLabLineMax) return false;
    *line += c;
  }
}

struct Device {
  std::array<std::uint8_t, 6> address;
  std::string name;
};

class BluetoothSim {
 public:
  BluetoothSim(int tun, bool widcomm, std::vector<Device> devices, bool service)
      : tun_(tun), widcomm_(widcomm), devices_(std::move(devices)), service_(service) {}

  // Answers a single request and returns; the caller closes the client. The calling thread is held
  // for as long as a connection lasts when the verb is connect or serial, so each client needs a
  // thread of its own.
  void Serve(int client) {
    std::string request;
    if (!ReadRequest(client, &request)) return;
    // A request without a blank makes find() return npos, so the whole line becomes the verb and
    // rest stays empty. "connect A 4" splits into "connect" and "A 4".
    std::string verb = request.substr(0, request.find(' '));
    std::string rest = request.size() > verb.size() ? request.substr(verb.size() + 1) : "";
    // The three flags are, in order, the WIDCOMM kind of stack, the adapter being ready and the
    // server running. A fresh widcomm lab answers "status 1 1 1".
    if (verb == "status") {
      SendLine(client, std::string("status ") + (widcomm_ ? "1" : "0") +
                           (adapter_ready_ ? " 1" : " 0") + (server_running_ ? " 1" : " 0"));
    } else if (verb == "inquiry") {
      Log("inquiry: " + std::to_string(devices_.size()) + " device(s) answer");
      for (const Device& device : devices_)
        SendLine(client, "device " + kavlen::FormatBdAddress(device.address) + " " + device.name);
      SendLine(client, "end");
    } else if (verb == "services") {
      std::array<std::uint8_t, 6> address;
      if (!kavlen::ParseBdAddress(rest, &address) || !Known(address)) {
        SendLine(client, "error 112");  // the host is down
        return;
      }
      // Only the first device, the phone, has services. Another known device gets a bare "end",
      // which tells an empty list from an unknown address.
      if (address == devices_[0].address) {
        SendLine(client, "service " + std::to_string(kObexChannel) + " OBEX Object Push");
        if (service_) SendLine(client, "service " + std::to_string(kKavlenChannel) + " Kavlen");
      }
      SendLine(client, "end");
    } else if (verb == "connect" || verb == "serial") {
      Connect(client, verb == "serial", rest);
    } else {
      SendLine(client, "error 95");
    }
  }

  // Only asks the phone to stop. The Connect() call that started it clears phone_ after its Run()
  // has returned, so until then a new connection is still turned away.
  void Drop() {
    std::lock_guard<std::mutex> hold(lock_);
    if (phone_) phone_->Stop();
  }
  // Affects later service lookups and connection attempts; a connection that is already up stays
  // up.
  void SetService(bool on) {
    service_ = on;
    Log(on ? "service on" : "service off");
  }
  void SetAdapterReady(bool ready) { adapter_ready_ = ready; }
  void SetServerRunning(bool running) { server_running_ = running; }

 private:
  bool Known(const std::array<std::uint8_t, 6>& address) const {
    for (const Device& device : devices_)
      if (device.address == address) return true;
    return false;
  }

  // Carries one connection from request to end on the client's thread. The phone is registered in
  // phone_ first, then the transport is made and announced, then Run() blocks until the connection
  // is over, and last phone_ is cleared.
  void Connect(int client, bool serial, const std::string& rest) {
    std::array<std::uint8_t, 6> address;
    std::size_t blank = rest.find(' ');
    // The channel is compared as text, so "4" matches while "04" is refused.
    if (blank == std::string::npos || !kavlen::ParseBdAddress(rest.substr(0, blank), &address) ||
        address != devices_[0].address || !service_ ||
        rest.substr(blank + 1) != std::to_string(kKavlenChannel)) {
      SendLine(client, "error 111");
      return;
    }
    auto phone = std::make_shared<phonelab::FramePhone>(
        tun_, [](const std::string& line) { Log("phone: " + line); });
    {
      // The test and the assignment share one lock hold, so two clients arriving together cannot
      // both take the single place. It is taken before any descriptor is made, and Drop() can
      // reach the phone from here on.
      std::lock_guard<std::mutex> hold(lock_);
      if (phone_) {
        SendLine(client, "error 16");  // one connection at a time
        return;
      }
      phone_ = phone;
    }
    // Socket and serial connections draw from the same counter, so COM numbers may skip values.
    int number = ++connections_;
    if (!serial) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 ||
          !SendLine(client, "connected", pair[1])) {
        SendLine(client, "error 5");
      } else {
        // The program now holds its own duplicate of this end. Keeping ours open would hide the
        // program's close from the phone, as pair[0] would never read end of stream.
        close(pair[1]);
        Log("socket connection " + std::to_string(number) + " up");
        phonelab::FramePhone::End end = phone->Run(pair[0]);
        Log("socket connection " + std::to_string(number) +
            " ended: " + phonelab::FramePhone::EndName(end));
        close(pair[0]);
      }
    } else {
      int master = -1, slave = -1;
      char path[128] = {};
      // The slave end stays open here until the connection is over. On Linux a master read fails
      // once no process holds the slave, which would otherwise happen before the program has
      // opened the path or between two opens.
      if (openpty(&master, &slave, path, nullptr, nullptr) != 0) {
        SendLine(client, "error 5");
      } else {
        // Raw at once: the tty's echo and line rules would otherwise rewrite the frames.
        termios settings{};
        tcgetattr(slave, &settings);
        cfmakeraw(&settings);
        tcsetattr(slave, TCSANOW, &settings);
        chmod(path, 0600);
        // The first connection, number 1, becomes COM11.
        int port = 10 + number;
        SendLine(client, "port " + std::to_string(port) + " " + path);
        Log("serial connection " + std::to_string(number) + " up on COM" + std::to_string(port));
        // The program releasing the connection (its request's end) stops the phone too.
        std::thread watch([client, phone] {
          // End of stream reports POLLIN, and so would further bytes from the program; either one
          // stops the phone. Nothing is read here.
          pollfd fds[1] = {{client, POLLIN, 0}};
          while (poll(fds, 1, -1) < 0 && errno == EINTR) {
          }
          phone->Stop();
        });
        phonelab::FramePhone::End end = phone->Run(master);
        Log("serial connection " + std::to_string(number) +
            " ended: " + phonelab::FramePhone::EndName(end));
        SendLine(client, "closed");
        // When the phone ends by itself the watch thread is still in poll() with no timeout.
        // Shutting the socket down wakes it; without this the join below would wait for the
        // program to hang up. "closed" must go out before, since nothing can be sent afterwards.
        shutdown(client, SHUT_RDWR);
        watch.join();
        close(master);
        close(slave);
      }
    }
    // Reached on the failure branches too, so a transport that could not be made does not block
    // later connections.
    std::lock_guard<std::mutex> hold(lock_);
    phone_.reset();
  }

  // Borrowed: main() opens it and closes it after the client threads have been joined.
  int tun_;
  bool widcomm_;
  // Index 0 is the phone itself. The list does not change after construction, which is why client
  // threads read it without the lock.
  std::vector<Device> devices_;
  // These flags are set from the main loop while client threads read them, hence the atomics.
  std::atomic<bool> service_;
  std::atomic<bool> adapter_ready_{true};
  std::atomic<bool> server_running_{true};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::shared_ptr<phonelab::FramePhone> phone_;  // guarded by lock_
};

int Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL has to fit as well, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A socket file left by an earlier run would make bind() fail with "address in use".
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0)
    return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kLong[] = {
      {"socket", required_argument, nullptr, 's'},
      {"tun", required_argument, nullptr, 't'},
      {"stack", required_argument, nullptr, 'k'},
      {"device", required_argument, nullptr, 'd'},
      {"phone-name", required_argument, nullptr, 'p'},
      {"no-service", no_argument, nullptr, 'n'},
      {"control", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string socket_path, tun_name, control;
  bool widcomm = true, service = true;
  // The phone is always entry 0: --device only appends, so --phone-name can rename it whatever the
  // order of the options.
  std::vector<Device> devices = {{{0x00, 0x1A, 0x7D, 0xDA, 0x71, 0x01}, "Lab Phone"}};
  int c;
  while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    switch (c) {
      case 's':
        socket_path = optarg;
        break;
      case 't':
        tun_name = optarg;
        break;
      case 'k':
        if (std::strcmp(optarg, "widcomm") != 0 && std::strcmp(optarg, "socket") != 0) {
          std::fputs("bluetooth-sim: --stack is widcomm or socket\n", stderr);
          return 2;
        }
        widcomm = std::strcmp(optarg, "widcomm") == 0;
        break;
      case 'd': {
        std::string text = optarg;
        Device device;
        std::size_t equals = text.find('=');
        if (equals == std::string::npos ||
            !kavlen::ParseBdAddress(text.substr(0, equals), &device.address)) {
          std::fputs("bluetooth-sim: --device takes ADDR=NAME\n", stderr);
          return 2;
        }
        // Only the first '=' separates, so "ADDR=a=b" gives the name "a=b" and "ADDR=" an empty
        // one.
        device.name = text.substr(equals + 1);
        devices.push_back(device);
        break;
      }
      case 'p':
        devices[0].name = optarg;
        break;
      case 'n':
        service = false;
        break;
      case 'c':
        control = optarg;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      default:
        std::fputs(kUsage, stderr);
        return 2;
    }
  }
  if (socket_path.empty() || tun_name.empty() || optind < argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGUSR1, SIGINT, SIGTERM}) sigaddset(&signals, s);
  // Must come before the first thread is started, as threads inherit the mask. sigwait() below
  // needs the signals blocked; in a thread without the mask SIGUSR1 would kill the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  int tun = phonelab::OpenTunDevice(tun_name, &error);
  if (tun < 0) {
    std::fprintf(stderr, "bluetooth-sim: %s\n", error.c_str());
    return 1;
  }
  int listener = Listen(socket_path);
  if (listener < 0) {
    std::fprintf(stderr, "bluetooth-sim: cannot listen on %s\n", socket_path.c_str());
    return 1;
  }
  // Opened for reading and writing so that the FIFO does not read as ended, and poll() does not
  // keep firing, each time a writer closes it.
  int control_fd = control.empty() ? -1 : open(control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  BluetoothSim sim(tun, widcomm, devices, service);
  std::atomic<bool> stopping{false};
  // Lets the signal thread end the main loop's poll(), which has no timeout and would not notice
  // the stopping flag.
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) return 1;
  // SIGUSR1 drops the connection and waits on; a stop signal, or whatever signal arrives once
  // stopping is set, ends the thread.
  std::thread signal_thread([&] {
    for (;;) {
      int number = 0;
      if (sigwait(&signals, &number) != 0) continue;
      if (number == SIGUSR1 && !stopping) {
        sim.Drop();
        continue;
      }
      stopping = true;
      [[maybe_unused]] ssize_t ignored = write(wake[1], "x", 1);
      return;
    }
  });
  Log(std::string("listening (") + (widcomm ? "WIDCOMM" : "socket") + " stack, " +
      std::to_string(devices.size()) + " device(s))");

  std::vector<std::thread> clients;
  std::string commands;
  while (!stopping) {
    // The control entry stands last so that it can be left out by passing a count of 2.
    pollfd fds[3] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}, {control_fd, POLLIN, 0}};
    if (poll(fds, control_fd >= 0 ? 3 : 2, -1) < 0) continue;
    if (fds[1].revents) break;
    if (control_fd >= 0 && fds[2].revents) {
      char data[256];
      ssize_t got = read(control_fd, data, sizeof data);
      if (got > 0) commands.append(data, static_cast<std::size_t>(got));
      // Bytes after the last newline stay for the next read: "drop\nserv" runs drop and keeps
      // "serv" until the rest arrives.
      for (std::size_t end; (end = commands.find('\n')) != std::string::npos;) {
        std::string line = commands.substr(0, end);
        commands.erase(0, end + 1);
        Log("command: " + line);
        if (line == "drop") sim.Drop();
        if (line == "service-off") sim.SetService(false);
        if (line == "service-on") sim.SetService(true);
        if (line == "adapter-off") sim.SetAdapterReady(false);
        if (line == "adapter-on") sim.SetAdapterReady(true);
        if (line == "server-off") sim.SetServerRunning(false);
        if (line == "server-on") sim.SetServerRunning(true);
        if (line == "stop") stopping = true;
      }
    }
    if (fds[0].revents) {
      int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        clients.emplace_back([&sim, client] {
          sim.Serve(client);
          close(client);
        });
      }
    }
  }
  Log("stopping");
  // Ends the connection that is up, since its client thread would otherwise sit in Run() and the
  // joins below would not return.
  sim.Drop();
  // Stopped by a command, the signal thread still waits: a signal to ourselves lets it go.
  kill(getpid(), SIGTERM);
  signal_thread.join();
  for (std::thread& client : clients) client.join();
  unlink(socket_path.c_str());
  close(listener);
  close(tun);
  return 0;
}
