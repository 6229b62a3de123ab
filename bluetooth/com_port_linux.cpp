// The COM port on Linux: a tty (an RFCOMM TTY bound to the phone's channel, or a pseudo-terminal
// of the phone lab) named by the port's number, "COMn" -> <folder>/rfcommn.
//
// A Windows COM port is a plain byte pipe; a tty has a line discipline that would rewrite the
// frames' bytes, so the tty is put in raw mode. Nothing else of the line is set (no speed,
// byte format or handshake). Its read time-outs are the port's: VMIN 0 and VTIME 1 give what
// waits at once, else the first byte to arrive, else nothing after 100 ms; reads and writes
// wait in poll so that a write can also end on StopEvent or Cancel.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/event.h"
#include "bluetooth/serial_linux.h"
#include "bluetooth/serial_port.h"
#include "process/state.h"

namespace kavlen {

namespace {

std::mutex folder_lock;
std::string tty_folder = "/dev";               // guarded by folder_lock
std::map<std::string, std::string> tty_paths;  // by port name; guarded by folder_lock

class TtyComDevice final : public ComDevice {
 public:
  explicit TtyComDevice(int fd) : fd_(fd), cancel_(Event::Mode::kManualReset) {}
  ~TtyComDevice() override { close(fd_); }

  std::int32_t Read(std::uint8_t* buffer, std::uint32_t max) override {
    if (max == 0) return 0;
    pollfd fds[1] = {{fd_, POLLIN, 0}};
    int ready = poll(fds, 1, static_cast<int>(kComReadTimeoutMs));
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    ssize_t got = read(fd_, buffer, max);
    if (got > 0) return static_cast<std::int32_t>(got);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;  // the line hung up (0) or failed
  }

  bool Write(const std::uint8_t* data, std::uint32_t length) override {
    std::uint32_t done = 0;
    while (done < length) {
      pollfd fds[3] = {{fd_, POLLOUT, 0},
                       {static_cast<int>(StopEvent().waitable().handle), POLLIN, 0},
                       {static_cast<int>(cancel_.waitable().handle), POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents || fds[2].revents) return false;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
      ssize_t sent = write(fd_, data + done, length - done);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;
      }
      done += static_cast<std::uint32_t>(sent);
    }
    return true;
  }

  void Cancel() override { cancel_.Set(); }

 private:
  int fd_;
  Event cancel_;
};

}  // namespace

void SetComPortFolder(const std::string& folder) {
  std::lock_guard<std::mutex> hold(folder_lock);
  tty_folder = folder;
}

void SetComPortPath(int number, const std::string& path) {
  std::lock_guard<std::mutex> hold(folder_lock);
  tty_paths["COM" + std::to_string(number)] = path;
}

std::string ComPortPath(const std::string& name) {
  std::string folder;
  {
    std::lock_guard<std::mutex> hold(folder_lock);
    auto set = tty_paths.find(name);
    if (set != tty_paths.end()) return set->second;
    folder = tty_folder;
  }
  // "COM5" -> <folder>/rfcomm5; a name of another form is taken as a path.
  if (name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
      name.find_first_not_of("0123456789", 3) == std::string::npos) {
    return folder + "/rfcomm" + name.substr(3);
  }
  return name;
}

bool SetRawPortMode(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = kComReadTimeoutMs / 100;
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

std::unique_ptr<ComDevice> OpenComDevice(const std::string& name) {
  int fd = open(ComPortPath(name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (!isatty(fd) || !SetRawPortMode(fd)) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<TtyComDevice>(fd);
}

}  // namespace kavlen
