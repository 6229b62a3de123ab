// The adapter on Linux: a TUN device. The host's IP stack sends packets through it and
// receives what the program writes to it. A persistent device that an administrator created
// (and addressed) beforehand is opened as it is; otherwise the device is created and given
// the host address, which needs CAP_NET_ADMIN.
//
// Overlapped requests map onto non-blocking I/O: a read that finds no packet is pending, and
// its wait handle is an epoll descriptor that becomes readable when a packet arrives or the
// clear request releases the read.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "adapter/adapter.h"

namespace kavlen {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Gives the interface the host address (a /24, like the adapter's subnet) unless it already
// has one, and brings it up.
int ConfigureInterface(const char* name) {
  FileDescriptor sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return errno;
  ifreq req{};
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(sock.get(), SIOCGIFADDR, &req) != 0) {
    if (errno != EADDRNOTAVAIL) return errno;
    auto* addr = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(AdapterHostAddress);
    if (ioctl(sock.get(), SIOCSIFADDR, &req) != 0) return errno;
    addr->sin_addr.s_addr = htonl(0xFFFFFF00u);
    if (ioctl(sock.get(), SIOCSIFNETMASK, &req) != 0) return errno;
  }
  if (ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0) return errno;
  if (!(req.ifr_flags & IFF_UP)) {
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(sock.get(), SIOCSIFFLAGS, &req) != 0) return errno;
  }
  return 0;
}

class TunAdapter : public Adapter {
 public:
  TunAdapter(int tun, int clear, int poller, std::string name)
      : tun_(tun), clear_(clear), poller_(poller), name_(std::move(name)) {}

  IoResult Start(AdapterRecord&) override {
    int error = ConfigureInterface(name_.c_str());
    if (error) return {IoStatus::kError, 0, error};
    return {IoStatus::kDone, 0, 0};
  }

  IoResult ReadPacket(AdapterRecord& record, std::uint8_t* out, std::uint32_t capacity) override {
    ssize_t n = read(tun_.get(), out, capacity);
    if (n >= 0) return {IoStatus::kDone, static_cast<std::uint32_t>(n), 0};
    if (errno != EAGAIN && errno != EINTR) return {IoStatus::kError, 0, errno};
    record.buffer = out;
    record.capacity = capacity;
    record.pending = {poller_.get(), false};
    return {IoStatus::kPending, 0, 0};
  }

  std::uint32_t CompletedBytes(AdapterRecord& record) override {
    eventfd_t cleared = 0;
    if (eventfd_read(clear_.get(), &cleared) == 0) return 0;  // released by the clear request
    if (!record.buffer) return 0;
    ssize_t n = read(tun_.get(), record.buffer, record.capacity);
    return n > 0 ? static_cast<std::uint32_t>(n) : 0;
  }

  IoResult WritePacket(AdapterRecord&, const std::uint8_t* packet, std::uint32_t length) override {
    for (;;) {
      ssize_t n = write(tun_.get(), packet, length);
      if (n == static_cast<ssize_t>(length)) return {IoStatus::kDone, length, 0};
      if (n >= 0) return {IoStatus::kError, static_cast<std::uint32_t>(n), EIO};
      if (errno == EINTR) continue;
      return {IoStatus::kError, 0, errno};
    }
  }

  IoResult ClearIrp(AdapterRecord&) override {
    if (eventfd_write(clear_.get(), 1) != 0) return {IoStatus::kError, 0, errno};
    return {IoStatus::kDone, 0, 0};
  }

  // Asked once: every new connection wants it, and the interface keeps its MTU while open.
  std::uint32_t Mtu() override {
    std::uint32_t known = mtu_.load(std::memory_order_relaxed);
    if (known != 0) return known;
    FileDescriptor sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return 0;
    ifreq req{};
    std::strncpy(req.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    if (ioctl(sock.get(), SIOCGIFMTU, &req) != 0 || req.ifr_mtu <= 0) return 0;
    known = static_cast<std::uint32_t>(req.ifr_mtu);
    mtu_.store(known, std::memory_order_relaxed);
    return known;
  }

 private:
  FileDescriptor tun_;
  FileDescriptor clear_;
  FileDescriptor poller_;
  std::string name_;
  std::atomic<std::uint32_t> mtu_{0};
};

}  // namespace

std::unique_ptr<Adapter> OpenAdapterDevice(const std::string& name, int* error) {
  *error = 0;
  if (name.empty() || name.size() >= IFNAMSIZ) {
    *error = EINVAL;
    return nullptr;
  }
  int tun = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (tun < 0) {
    *error = errno;
    return nullptr;
  }
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // Attaches to a persistent device of that name, or creates one (CAP_NET_ADMIN).
  if (ioctl(tun, TUNSETIFF, &req) != 0) {
    *error = errno;
    close(tun);
    return nullptr;
  }
  int clear = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  int poller = epoll_create1(EPOLL_CLOEXEC);
  bool ok = clear >= 0 && poller >= 0;
  if (ok) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = tun;
    ok = epoll_ctl(poller, EPOLL_CTL_ADD, tun, &ev) == 0;
    ev.data.fd = clear;
    ok = ok && epoll_ctl(poller, EPOLL_CTL_ADD, clear, &ev) == 0;
  }
  if (!ok) {
    *error = errno;
    close(tun);
    if (clear >= 0) close(clear);
    if (poller >= 0) close(poller);
    return nullptr;
  }
  return std::make_unique<TunAdapter>(tun, clear, poller, req.ifr_name);
}

}  // namespace kavlen
