/*
 * Carries IP packets between a packet device and a byte stream on which each packet follows its
 * count. Run() polls both sides and keeps two buffers: the reassembler gathers stream bytes until
 * a whole frame can go to the device, and the outbound vector gathers framed packets until the
 * stream takes them. How much that vector holds decides whether the device is polled for input,
 * which is how a slow stream holds packets back. Stop() reaches the loop from another thread
 * through an atomic flag and an eventfd that ends a blocked poll.
 */
#include "tools/phone-lab/frame_phone.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "process/link_frame.h"

namespace phonelab {

// The request's name field holds IFNAMSIZ bytes with the closing NUL, so with the usual 16 a name
// of 15 characters passes and one of 16 is refused. On success the caller owns the descriptor;
// when TUNSETIFF fails it is closed here.
int OpenTunDevice(const std::string& name, std::string* error) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    *error = "'" + name + "' is not a device name";
    return -1;
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("/dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    *error = "TUN device " + name + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

FramePhone::FramePhone(int device_fd, Log log)
    : device_fd_(device_fd),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      log_(std::move(log)) {}

FramePhone::~FramePhone() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

// The flag is set before the write, so a loop woken by the eventfd finds it set. Nothing reads the
// eventfd back to zero: it stays readable, and a poll entered later returns at once too.
void FramePhone::Stop() {
  stopped_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = write(wake_fd_, &one, sizeof one);
}

const char* FramePhone::EndName(End end) {
  switch (end) {
    case End::kStreamClosed:
      return "stream closed";
    case End::kStreamFailed:
      return "stream failed";
    case End::kFrameTooLarge:
      return "frame count beyond the bound";
    case End::kDeviceFailed:
      return "packet device failed";
    case End::kStopped:
      return "stopped";
  }
  return "?";
}

FramePhone::End FramePhone::Run(int stream_fd) {
  int flags = fcntl(stream_fd, F_GETFL);
  if (flags >= 0) fcntl(stream_fd, F_SETFL, flags | O_NONBLOCK);

  kavlen::LinkFrameReassembler inbound;
  // Frames toward the stream, and how much of them the stream has taken.
  std::vector<std::uint8_t> outbound;
  std::size_t outbound_sent = 0;
  // The largest IP packet, behind its count.
  std::vector<std::uint8_t> packet(kavlen::kLinkFrameHeader + 65535);

  auto finish = [this](End end) {
    if (log_) log_(std::string("frame phone: stream ended: ") + EndName(end));
    return end;
  };

  while (!stopped_) {
    // Taken once per turn: reading the stream below leaves the outbound buffer alone, so the count
    // still holds at the write. With 1,048,575 bytes pending the device is still polled, so the
    // buffer can pass kMaxPendingToStream by one frame.
    std::size_t pending = outbound.size() - outbound_sent;
    pollfd fds[3] = {
        {stream_fd, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0},
        {device_fd_, static_cast<short>(pending < kMaxPendingToStream ? POLLIN : 0), 0},
        {wake_fd_, POLLIN, 0},
    };
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return finish(End::kStreamFailed);
    }
    if (fds[2].revents) continue;  // Stop(): the loop condition ends it

    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      std::uint8_t* room = inbound.Space(1);
      std::size_t free_bytes = inbound.capacity() - inbound.held();
      ssize_t got = read(stream_fd, room, free_bytes);
      if (got == 0) {
        // Whatever the phone still has for the computer cannot reach it any more.
        return finish(End::kStreamClosed);
      }
      if (got < 0) {
        if (errno != EAGAIN && errno != EINTR) {
          // A pty's other end closing reads as EIO.
          return finish(errno == EIO ? End::kStreamClosed : End::kStreamFailed);
        }
      } else {
        inbound.Commit(static_cast<std::uint32_t>(got));
        const std::uint8_t* data = nullptr;
        std::uint32_t length = 0;
        // One read may bring several frames or part of one, so frames are taken until the
        // reassembler needs more bytes; a partial frame waits in it for the next read.
        for (;;) {
          kavlen::LinkFrameReassembler::Result next = inbound.Next(&data, &length);
          if (next == kavlen::LinkFrameReassembler::Result::kNeedMore) break;
          if (next == kavlen::LinkFrameReassembler::Result::kTooLarge)
            return finish(End::kFrameTooLarge);
          if (length == 0) continue;  // no packet in it
          if (write(device_fd_, data, length) < 0) {
            if (errno == EBADF || errno == EPIPE || errno == ENOTCONN)
              return finish(End::kDeviceFailed);
            // A packet the kernel refuses (not IP, say) is dropped, as a phone would.
            if (log_)
              log_(std::string("frame phone: packet of ") + std::to_string(length) +
                   " bytes refused: " + std::strerror(errno));
            continue;
          }
          ++packets_to_device_;
        }
      }
    }

    if (fds[0].revents & POLLOUT) {
      ssize_t sent = write(stream_fd, outbound.data() + outbound_sent, pending);
      if (sent < 0 && errno != EAGAIN && errno != EINTR) return finish(End::kStreamFailed);
      if (sent > 0) outbound_sent += static_cast<std::size_t>(sent);
      if (outbound_sent == outbound.size()) {
        outbound.clear();
        outbound_sent = 0;
      }
    }

    if (fds[1].revents & POLLIN) {
      ssize_t got = read(device_fd_, packet.data() + kavlen::kLinkFrameHeader,
                         packet.size() - kavlen::kLinkFrameHeader);
      if (got == 0) return finish(End::kDeviceFailed);
      if (got < 0) {
        if (errno != EAGAIN && errno != EINTR) return finish(End::kDeviceFailed);
      } else {
        // The packet was read in behind room for its count, so both now form one contiguous frame:
        // a 100-byte packet appends kLinkFrameHeader + 100 bytes.
        kavlen::PutFrameCount(packet.data(), static_cast<std::uint32_t>(got));
        outbound.insert(outbound.end(), packet.begin(),
                        packet.begin() + kavlen::kLinkFrameHeader + got);
        ++packets_from_device_;
      }
    } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      // Reached only when no input is reported, so packets still readable at a hang-up are taken
      // first.
      return finish(End::kDeviceFailed);
    }
    if (fds[0].revents & POLLNVAL) return finish(End::kStreamFailed);
    if ((fds[0].revents & POLLHUP) && !(fds[0].revents & POLLIN)) {
      return finish(End::kStreamClosed);
    }
  }
  return finish(End::kStopped);
}

}  // namespace phonelab
