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
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// A forwarder's connection: the accepted end (0) and the onward end (1). Each end keeps what was
// read from the other end and it has not taken yet; a full end stops its peer's reading, as a
// relay must bound what it holds.
struct Link {
  int fd[2] = {-1, -1};
  std::string pending[2];
  bool ended[2] = {false, false};  // end i gave its end of file
  bool shut[2] = {false, false};   // end i was given the other's end of file
  bool connected = false;          // the onward end's connect finished
  bool closed = false;             // both ends closed; freed once the poller's batch is done
  uint32_t interest[2] = {0, 0};
  struct End {
    Link* link;
    int side;
  } ends[2] = {{this, 0}, {this, 1}};
};

class Forwarder {
 public:
  Forwarder(int listener, const sockaddr_in& target)
      : listener_(listener), target_(target), poller_(epoll_create1(0)) {}

  int Run() {
    epoll_event listening{};
    listening.events = EPOLLIN;
    listening.data.ptr = nullptr;
    if (poller_ < 0 || epoll_ctl(poller_, EPOLL_CTL_ADD, listener_, &listening) != 0) {
      std::perror("round-trip: epoll");
      return 1;
    }
    epoll_event events[64];
    for (;;) {
      const int ready = epoll_wait(poller_, events, 64, -1);
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.ptr == nullptr) {
          Accept();
        } else {
          const auto* end = static_cast<Link::End*>(events[i].data.ptr);
          if (!end->link->closed) Service(end->link, end->side, events[i].events);
        }
      }
      // A later event of the same batch may name a link closed by an earlier one.
      for (Link* link : closed_) delete link;
      closed_.clear();
    }
  }

 private:
  void Accept() {
    const int client = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
    if (client < 0) return;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (server < 0 ||
        (connect(server, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0 &&
         errno != EINPROGRESS)) {
      std::perror("round-trip: forward");
      if (server >= 0) close(server);
      close(client);
      return;
    }
    NoDelay(client);
    NoDelay(server);
    auto* link = new Link;
    link->fd[0] = client;
    link->fd[1] = server;
    for (int side = 0; side < 2; ++side) {
      epoll_event event{};
      event.data.ptr = &link->ends[side];
      epoll_ctl(poller_, EPOLL_CTL_ADD, link->fd[side], &event);
    }
    Watch(link);
  }

  // Reads what end `side` offers and passes it on; writes what waits for it; ends the link
  // when both ends are done or either fails.
  void Service(Link* link, int side, uint32_t events) {
    bool failed = false;
    if (!link->connected && side == 1) {
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(link->fd[1], SOL_SOCKET, SO_ERROR, &error, &size);
      failed = error != 0;
      link->connected = !failed;
    } else if (link->interest[side] & EPOLLIN) {
      if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) failed = !Pass(link, side);
    } else {
      // An end that is not being read and reports an error or a hang-up can take nothing more.
      failed = (events & (EPOLLHUP | EPOLLERR)) != 0;
    }
    if (!failed && (events & EPOLLOUT)) failed = !Flush(link, side);
    // An end of file passes on once everything before it has.
    for (int to = 0; to < 2 && !failed; ++to) {
      if (link->ended[1 - to] && link->pending[to].empty() && !link->shut[to]) {
        shutdown(link->fd[to], SHUT_WR);
        link->shut[to] = true;
      }
    }
    if (failed || (link->ended[0] && link->ended[1] && link->pending[0].empty() &&
                   link->pending[1].empty())) {
      for (int fd : link->fd) close(fd);  // closing also drops them from the poller
      link->closed = true;
      closed_.push_back(link);
      return;
    }
    Watch(link);
  }

  // One read from end `side`, written on to the other end at once; what it does not take
  // waits in its pending bytes.
  static bool Pass(Link* link, int side) {
    char buffer[65536];
    const ssize_t got = read(link->fd[side], buffer, sizeof buffer);
    if (got == 0) {
      link->ended[side] = true;
      return true;
    }
    if (got < 0) return errno == EAGAIN;
    link->pending[1 - side].append(buffer, static_cast<size_t>(got));
    return Flush(link, 1 - side);
  }

  static bool Flush(Link* link, int side) {
    std::string& bytes = link->pending[side];
    if (bytes.empty()) return true;
    const ssize_t sent = send(link->fd[side], bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) return errno == EAGAIN;
    bytes.erase(0, static_cast<size_t>(sent));
    return true;
  }

  // Asks the poller for what each end can do next: read while its peer has room, write while
  // bytes wait for it; before the onward end has connected, only that.
  void Watch(Link* link) {
    for (int side = 0; side < 2; ++side) {
      uint32_t wanted = 0;
      if (!link->connected) {
        wanted = side == 1 ? static_cast<uint32_t>(EPOLLOUT) : 0;
      } else {
        if (!link->pending[side].empty()) wanted |= EPOLLOUT;
        if (!link->ended[side] && link->pending[1 - side].empty()) wanted |= EPOLLIN;
      }
      if (wanted == link->interest[side]) continue;
      epoll_event event{};
      event.events = wanted;
      event.data.ptr = &link->ends[side];
      epoll_ctl(poller_, EPOLL_CTL_MOD, link->fd[side], &event);
      link->interest[side] = wanted;
    }
  }

  const int listener_;
  const sockaddr_in target_;
  const int poller_;
  std::vector<Link*> closed_;
};

// A listening socket on `address`, or -1.
int OpenListener(const sockaddr_in& address) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener < 0 ||
      bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 128) != 0) {
    std::perror("round-trip: listen");
    return -1;
  }
  std::fprintf(stderr, "round-trip: listening\n");
  return listener;
}

int Serve(const sockaddr_in& address) {
  const int listener = OpenListener(address);
  if (listener < 0) return 1;
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(Echo, fd).detach();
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
  if (mode == "serve" && argc == 4) return Serve(address);
  if (mode == "forward" && argc == 6) {
    sockaddr_in target;
    if (!ParseAddress(argv[4], argv[5], &target)) return Usage();
    const int listener = OpenListener(address);
    return listener < 0 ? 1 : Forwarder(listener, target).Run();
  }
  if (mode == "ping" && argc == 6) return Ping(address, std::atof(argv[4]), std::atol(argv[5]));
  return Usage();
}
