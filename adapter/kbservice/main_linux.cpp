// kbservice: the host service. The service manager starts it with KAVLEN_SERVICE_DIR naming
// its sub-folder of the registry. It listens there on its control socket, answers status
// queries, takes the program's control codes 131, 128 and 129, and writes each code it took
// as one line to its control log, in the order they came. The stop control ends it; so do
// SIGTERM and SIGINT.
//
// KBSERVICE_START_DELAY_MS=N keeps it "start pending" for its first N milliseconds, as a
// slow service would be; it listens from the start, so the manager sees it starting.
//
// A service nobody can reach any more (its socket was removed or replaced, or its folder
// with it) ends itself: nothing could ever stop it otherwise.
//
// Anyone may query it and send it the program's codes (its socket is open to all local
// users, as the program sends them without administrator rights); only its own user and
// root may stop it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "adapter/service_manager.h"
#include "adapter/service_registry.h"
#include "base/event.h"

namespace kavlen {
namespace {

constexpr const char* kStartDelayVariable = "KBSERVICE_START_DELAY_MS";
constexpr std::uint32_t kStartDelayMax = 600000;
constexpr int kClientTimeoutMs = 1000;
constexpr int kReachableCheckMs = 1000;

bool IsHostCode(std::uint32_t code) {
  return code == 131 || code == 128 || code == 129;
}

bool IsCleanAbsolutePath(const char* path) {
  if (!path || *path != '/') return false;
  for (const char* c = path; *c; ++c) {
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) return false;
  }
  return std::strlen(path) < 4096;
}

class Service {
 public:
  Service(std::string folder, std::uint64_t running_at)
      : folder_(std::move(folder)), running_at_(running_at) {}

  bool Listen();
  int Run();

 private:
  bool Running() const { return MonotonicMs() >= running_at_; }
  bool Reachable() const;
  void Serve(int client);
  ServiceReply Answer(const ServiceRequest& request, int client);
  bool LogCode(std::uint32_t code);
  void Cleanup();

  std::string folder_;
  std::string socket_path_;
  std::uint64_t running_at_;
  int listener_ = -1;
  dev_t socket_device_ = 0;
  ino_t socket_inode_ = 0;
  bool stop_ = false;
};

bool Service::Listen() {
  socket_path_ = folder_ + "/" + kControlSocketFile;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "kbservice: socket path too long: %s\n", socket_path_.c_str());
    return false;
  }
  std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);

  // A socket left by an instance that died may be replaced; a live one, or anything that is
  // not a socket, may not.
  struct stat st {};
  if (lstat(socket_path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "kbservice: %s is not a socket\n", socket_path_.c_str());
      return false;
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live =
        probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      std::fprintf(stderr, "kbservice: already running in %s\n", folder_.c_str());
      return false;
    }
    unlink(socket_path_.c_str());
  }

  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(socket_path_.c_str(), 0666) != 0 || listen(listener_, 16) != 0) {
    std::fprintf(stderr, "kbservice: cannot listen on %s: %s\n", socket_path_.c_str(),
                 std::strerror(errno));
    return false;
  }
  struct stat bound {};
  if (lstat(socket_path_.c_str(), &bound) != 0) return false;
  socket_device_ = bound.st_dev;
  socket_inode_ = bound.st_ino;
  return true;
}

bool Service::Reachable() const {
  struct stat now {};
  return lstat(socket_path_.c_str(), &now) == 0 && now.st_dev == socket_device_ &&
         now.st_ino == socket_inode_;
}

int Service::Run() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  int signals = signalfd(-1, &stops, SFD_CLOEXEC);
  signal(SIGPIPE, SIG_IGN);
  if (signals < 0) {
    Cleanup();
    return 1;
  }

  std::printf("kbservice: started in %s\n", folder_.c_str());
  std::fflush(stdout);
  while (!stop_) {
    // The state is worked out at each request; the wake-ups only check the socket.
    pollfd items[2] = {{listener_, POLLIN, 0}, {signals, POLLIN, 0}};
    int ready = poll(items, 2, kReachableCheckMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (!Reachable()) {
      std::printf("kbservice: control socket gone, ending\n");
      break;
    }
    if (items[1].revents) break;
    if (items[0].revents & POLLIN) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Serve(client);
      close(client);
    }
  }
  close(signals);
  Cleanup();
  std::printf("kbservice: stopped\n");
  return 0;
}

void Service::Serve(int client) {
  timeval limit{kClientTimeoutMs / 1000, (kClientTimeoutMs % 1000) * 1000};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  std::string line;
  char buffer[kServiceLineMax];
  while (line.find('\n') == std::string::npos && line.size() < kServiceLineMax) {
    ssize_t n = recv(client, buffer, kServiceLineMax - line.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t end = line.find('\n');
  ServiceReply reply;
  std::optional<ServiceRequest> request =
      end == std::string::npos ? std::nullopt
                               : ParseServiceRequest(std::string_view(line).substr(0, end));
  if (request)
    reply = Answer(*request, client);
  else
    reply.error = kErrorInvalidParameter;
  std::string answer = FormatServiceReply(reply);
  send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
}

ServiceReply Service::Answer(const ServiceRequest& request, int client) {
  ServiceReply reply;
  reply.status.type = kServiceOwnProcess;
  bool running = Running();
  reply.status.state = running ? kServiceRunning : kServiceStartPending;
  reply.status.controls_accepted = running ? kAcceptStop : 0;
  if (request.kind == ServiceRequest::Kind::kQuery) return reply;

  // A starting service takes no controls yet.
  if (!running) {
    reply.error = kErrorServiceCannotAcceptControl;
    return reply;
  }
  if (request.code == kControlStop) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != 0 && peer.uid != geteuid())) {
      reply.error = kErrorAccessDenied;
      return reply;
    }
    stop_ = true;
    reply.status.state = kServiceStopPending;
    reply.status.controls_accepted = 0;
    return reply;
  }
  if (request.code == kControlInterrogate) return reply;
  if (!IsHostCode(request.code)) {
    reply.error = kErrorInvalidServiceControl;
    return reply;
  }
  // Written before the answer, so the sender finds the code logged once its call returns.
  if (!LogCode(request.code)) reply.error = kErrorAccessDenied;
  return reply;
}

bool Service::LogCode(std::uint32_t code) {
  std::string path = folder_ + "/" + kControlLogFile;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::string line = std::to_string(code) + "\n";
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  std::printf("kbservice: control %u\n", code);
  std::fflush(stdout);
  return ok;
}

void Service::Cleanup() {
  if (listener_ >= 0) {
    // A socket that replaced ours belongs to someone else.
    if (Reachable()) unlink(socket_path_.c_str());
    close(listener_);
    listener_ = -1;
  }
}

int Main() {
  const char* folder = std::getenv(kServiceFolderVariable);
  if (!IsCleanAbsolutePath(folder)) {
    std::fprintf(stderr, "kbservice: %s must name the service's folder\n", kServiceFolderVariable);
    return 2;
  }
  struct stat st {};
  if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "kbservice: no folder %s\n", folder);
    return 2;
  }
  std::uint32_t delay = 0;
  if (const char* text = std::getenv(kStartDelayVariable)) {
    std::optional<std::uint32_t> value = ParseDecimal(text);
    if (!value || *value > kStartDelayMax) {
      std::fprintf(stderr, "kbservice: %s must be 0 to %u\n", kStartDelayVariable, kStartDelayMax);
      return 2;
    }
    delay = *value;
  }
  Service service(folder, MonotonicMs() + delay);
  if (!service.Listen()) return 1;
  return service.Run();
}

}  // namespace
}  // namespace kavlen

int main() {
  return kavlen::Main();
}
