// The "internet" of the system test and the demo: a small HTTP and UDP server that lives in
// the phone's network namespace on documentation addresses.
//
//   GET /               a short HTML page
//   GET /blob/N         N bytes of a fixed pseudo-random stream (the same for every request)
//   POST /upload        answers with the SHA-256 (hex) and length of the body it received: the
//                       Content-Length's bytes, or without one everything to the client's end
//                       of stream (only a client that half-closes gets its answer)
//   POST /exchange/N    answers at once with N bytes of the blob stream, before it reads the
//                       body; then reads the body and ends the answer with a line "SHA-256
//                       length" of it (the answer has no length: it ends with the connection)
//   UDP                 every datagram is answered with "echo:" and the datagram
//
// HTTP/1.0, one request per connection, each served by a thread of a bounded pool.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kMaxConnections = 64;
constexpr std::size_t kMaxUpload = 256u << 20;

bool SendAll(int fd, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length) {
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The blob's bytes: a 32-bit xorshift stream, so any client can recompute them.
void FillBlob(unsigned char* out, std::size_t length, std::uint32_t* state) {
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    out[i] = static_cast<unsigned char>(x);
  }
}

void Respond(int fd, const char* status, const std::string& type, const std::string& body) {
  std::string head = std::string("HTTP/1.0 ") + status + "\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  // One send: a page in two sends is two segments, which a client may read apart.
  const std::string all = head + body;
  SendAll(fd, all.data(), all.size());
}

// Reads `length` bytes of a request body, of which `body` already came with the headers, and
// gives "SHA-256 length" of what arrived.
std::string DigestBody(int fd, const std::string& body, std::size_t length) {
  char buffer[65536];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::size_t got = body.size() < length ? body.size() : length;
  EVP_DigestUpdate(ctx, body.data(), got);
  while (got < length) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    std::size_t take = static_cast<std::size_t>(n);
    if (take > length - got) take = length - got;
    EVP_DigestUpdate(ctx, buffer, take);
    got += take;
  }
  unsigned char digest[32];
  unsigned int digest_length = 0;
  EVP_DigestFinal_ex(ctx, digest, &digest_length);
  EVP_MD_CTX_free(ctx);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex) + " " + std::to_string(got) + "\n";
}

std::size_t ContentLengthAt(const std::string& request, std::size_t header_end) {
  std::size_t at = request.find("Content-Length:");
  if (at == std::string::npos) at = request.find("content-length:");
  return at == std::string::npos || at >= header_end ? std::string::npos : at;
}

bool HasContentLength(const std::string& request, std::size_t header_end) {
  return ContentLengthAt(request, header_end) != std::string::npos;
}

// The request's Content-Length (0 when it has none).
std::size_t ContentLength(const std::string& request, std::size_t header_end) {
  const std::size_t at = ContentLengthAt(request, header_end);
  if (at == std::string::npos) return 0;
  return std::strtoull(request.c_str() + at + 15, nullptr, 10);
}

// N bytes of the blob stream.
bool SendBlob(int fd, std::size_t size) {
  std::uint32_t state = 0x2545F491u;
  unsigned char chunk[16384];
  while (size) {
    std::size_t n = size < sizeof chunk ? size : sizeof chunk;
    FillBlob(chunk, n, &state);
    if (!SendAll(fd, chunk, n)) return false;
    size -= n;
  }
  return true;
}

void Serve(int fd) {
  std::string request;
  char buffer[16384];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos && request.size() < 16384) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
    header_end = request.find("\r\n\r\n");
  }
  if (header_end == std::string::npos) return;
  std::string line = request.substr(0, request.find("\r\n"));
  std::string body = request.substr(header_end + 4);

  if (line.rfind("GET / ", 0) == 0) {
    Respond(fd, "200 OK", "text/html",
            "<html><body><h1>Hello from the phone's network</h1></body></html>\n");
  } else if (line.rfind("GET /blob/", 0) == 0) {
    std::size_t size = std::strtoull(line.c_str() + 10, nullptr, 10);
    std::string head =
        "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    if (!SendAll(fd, head.data(), head.size())) return;
    SendBlob(fd, size);
  } else if (line.rfind("POST /exchange/", 0) == 0) {
    // The answer goes out before the body is read: a client that uploads on the same
    // connection while the answer waits for it.
    std::size_t size = std::strtoull(line.c_str() + 15, nullptr, 10);
    std::size_t length = ContentLength(request, header_end);
    if (length > kMaxUpload) return Respond(fd, "413 Too Large", "text/plain", "too large\n");
    const std::string head =
        "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    if (!SendAll(fd, head.data(), head.size()) || !SendBlob(fd, size)) return;
    const std::string trailer = DigestBody(fd, body, length);
    SendAll(fd, trailer.data(), trailer.size());
  } else if (line.rfind("POST /upload", 0) == 0) {
    // Without a Content-Length the body runs to the client's end of stream.
    const bool to_end = !HasContentLength(request, header_end);
    std::size_t length = to_end ? kMaxUpload + 1 : ContentLength(request, header_end);
    if (!to_end && length > kMaxUpload) {
      return Respond(fd, "413 Too Large", "text/plain", "too large\n");
    }
    Respond(fd, "200 OK", "text/plain", DigestBody(fd, body, length));
  } else {
    Respond(fd, "404 Not Found", "text/plain", "not found\n");
  }
}

// Connections are served by up to kMaxConnections threads that stay for the next connection:
// starting and ending a thread for each one cost more than serving a short page. A connection
// that finds every thread busy is closed.
std::mutex pool_lock;
std::condition_variable pool_wake;
std::deque<int> pool_waiting;  // accepted connections not yet taken by a thread
int pool_threads = 0;
int pool_idle = 0;  // threads waiting for a connection that none has been handed yet

void ServeAndClose(int fd) {
  Serve(fd);
  shutdown(fd, SHUT_WR);
  close(fd);
}

void PoolThread(int first) {
  ServeAndClose(first);
  for (;;) {
    int fd;
    {
      std::unique_lock<std::mutex> hold(pool_lock);
      ++pool_idle;
      pool_wake.wait(hold, [] { return !pool_waiting.empty(); });
      fd = pool_waiting.front();
      pool_waiting.pop_front();
    }
    ServeAndClose(fd);
  }
}

void ServeOnPool(int fd) {
  std::lock_guard<std::mutex> hold(pool_lock);
  if (pool_idle > 0) {
    --pool_idle;
    pool_waiting.push_back(fd);
    pool_wake.notify_one();
  } else if (pool_threads < kMaxConnections) {
    ++pool_threads;
    std::thread(PoolThread, fd).detach();
  } else {
    close(fd);
  }
}

int Listen(int type, const char* address, int port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, 64) != 0)) {
    std::fprintf(stderr, "internet-server: cannot listen on %s:%d: %s\n", address, port,
                 std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

}  // namespace

// Prints the SHA-256 of /blob/N, so a client can check what it received.
int PrintBlobDigest(std::size_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::uint32_t state = 0x2545F491u;
  unsigned char chunk[16384];
  while (size) {
    std::size_t n = size < sizeof chunk ? size : sizeof chunk;
    FillBlob(chunk, n, &state);
    EVP_DigestUpdate(ctx, chunk, n);
    size -= n;
  }
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  for (unsigned int i = 0; i < length; ++i) std::printf("%02x", digest[i]);
  std::printf("\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--blob-digest") == 0)
    return PrintBlobDigest(std::strtoull(argv[2], nullptr, 10));
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: internet-server ADDRESS HTTP_PORT UDP_PORT\n"
                 "       internet-server --blob-digest SIZE\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int http = Listen(SOCK_STREAM, argv[1], std::atoi(argv[2]));
  int udp = Listen(SOCK_DGRAM, argv[1], std::atoi(argv[3]));
  std::thread([udp] {
    char buffer[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      ssize_t n = recvfrom(udp, buffer + 5, sizeof buffer - 5, 0,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) continue;
      std::memcpy(buffer, "echo:", 5);
      sendto(udp, buffer, static_cast<std::size_t>(n) + 5, 0, reinterpret_cast<sockaddr*>(&from),
             from_length);
    }
  }).detach();
  std::fprintf(stderr, "internet-server: listening on %s (HTTP %s, UDP %s)\n", argv[1], argv[2],
               argv[3]);
  for (;;) {
    int fd = accept4(http, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ServeOnPool(fd);
  }
}
