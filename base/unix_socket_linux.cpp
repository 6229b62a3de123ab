/*
 * Opens a Unix-domain stream socket, sets its time limits before connecting and returns it once
 * connected; on failure UniqueFd closes it.
 */
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "base/unix_socket.h"

namespace kavlen {

UniqueFd ConnectUnixSocket(const std::string& path, int* error, std::uint32_t timeout_ms) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path of exactly the array's size is refused too: the terminating NUL needs a byte.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = ENAMETOOLONG;
    return UniqueFd();
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) {
    *error = errno;
    return UniqueFd();
  }
  if (timeout_ms > 0) {
    // 1500 ms becomes 1 s and 500000 us.
    timeval limit{static_cast<time_t>(timeout_ms / 1000),
                  static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
    setsockopt(socket_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  // A Unix-domain connect that outlasts SO_SNDTIMEO fails with EAGAIN, hence the mapping to
  // ETIMEDOUT.
  if (connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = errno == EAGAIN || errno == EINPROGRESS ? ETIMEDOUT : errno;
    return UniqueFd();
  }
  return socket_fd;
}

}  // namespace kavlen
