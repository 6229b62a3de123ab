// round-trip: the whole-path benchmark's request/answer load. One open TCP connection carries a
// 1-byte message and its 1-byte answer, again and again; what counts is the time from sending
// the message to having the answer, which is what an interactive program (a shell, a game, a
// chat) feels, and which neither a bulk transfer nor a new connection shows.
//
//   round-trip serve ADDRESS PORT           answers every byte with the same byte, on every
//                                           connection, until killed
//   round-trip ping ADDRESS PORT SECONDS N  sends for SECONDS or N messages, whichever ends
//                                           first, then prints "COUNT MEDIAN_US P99_US"
//   round-trip forward ADDRESS PORT TO_ADDRESS TO_PORT
//                                           passes every connection on to TO_ADDRESS:TO_PORT
//                                           and copies bytes both ways, with no other work: a
//                                           relaying process at its cheapest, which shows the
//                                           least a path through one more process costs
//
// Both ends turn Nagle's algorithm off, as interactive programs do: otherwise the kernel would
// hold a 1-byte message back while an earlier one waits for its acknowledgement.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Usage() {
  std::fprintf(stderr,
               "usage: round-trip serve ADDRESS PORT\n"
               "       round-trip ping ADDRESS PORT SECONDS COUNT\n"
               "       round-trip forward ADDRESS PORT TO_ADDRESS TO_PORT\n");
  return 2;
}

bool ParseAddress(const char* address, const char* port, sockaddr_in* out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  char* end = nullptr;
  const long number = std::strtol(port, &end, 10);
  if (*end != '\0' || number <= 0 || number > 65535) return false;
  out->sin_port = htons(static_cast<uint16_t>(number));
  return inet_pton(AF_INET, address, &out->sin_addr) == 1;
}

void NoDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Answers one connection's bytes until its peer closes it.
void Echo(int fd) {
  NoDelay(fd);
  char buffer[4096];
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    if (send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) break;
  }
  close(fd);
}

// Copies one connection's bytes both ways until either side closes: one poll, one read and one
// write for each message, as the plainest relay does.
void Forward(int client, sockaddr_in target) {
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  if (server < 0 ||
      connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    std::perror("round-trip: forward");
    if (server >= 0) close(server);
    close(client);
    return;
  }
  NoDelay(client);
  NoDelay(server);
  pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  char buffer[65536];
  bool open = true;
  while (open && poll(ends, 2, -1) > 0) {
    for (int i = 0; i < 2 && open; ++i) {
      if (ends[i].revents == 0) continue;
      const ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
      open = got > 0 && send(ends[1 - i].fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) == got;
    }
  }
  close(server);
  close(client);
}

// Listens on `address` and hands every connection to `handle` on a thread of its own.
template <typename Handler>
int Listen(const sockaddr_in& address, Handler handle) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener < 0 ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    std::perror("round-trip: listen");
    return 1;
  }
  std::fprintf(stderr, "round-trip: listening\n");
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(handle, fd).detach();
  }
}

int Ping(const sockaddr_in& address, double seconds, long count) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("round-trip: connect");
    return 1;
  }
  NoDelay(fd);
  // An answer that does not come within 5 s ends the run: a hang shows as a failure.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<double> times;
  times.reserve(static_cast<size_t>(std::min(count, 10'000'000L)));
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  char byte = 'a';
  while (static_cast<long>(times.size()) < count) {
    const Clock::time_point sent = Clock::now();
    if (sent >= end) break;
    char answer = 0;
    if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1 || recv(fd, &answer, 1, MSG_WAITALL) != 1 ||
        answer != byte) {
      std::fprintf(stderr, "round-trip: no answer after %zu round trips\n", times.size());
      close(fd);
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    byte = static_cast<char>(byte == 'z' ? 'a' : byte + 1);
  }
  close(fd);
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  const size_t p99 = std::min(times.size() - 1, times.size() * 99 / 100);
  std::printf("%zu %.0f %.0f\n", times.size(), times[(times.size() - 1) / 2], times[p99]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  sockaddr_in address;
  if (!ParseAddress(argv[2], argv[3], &address)) return Usage();
  const std::string mode = argv[1];
  if (mode == "serve" && argc == 4) return Listen(address, Echo);
  if (mode == "forward" && argc == 6) {
    sockaddr_in target;
    if (!ParseAddress(argv[4], argv[5], &target)) return Usage();
    return Listen(address, [target](int fd) { Forward(fd, target); });
  }
  if (mode == "ping" && argc == 6) return Ping(address, std::atof(argv[4]), std::atol(argv[5]));
  return Usage();
}
