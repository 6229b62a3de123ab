// The TUN adapter against the real kernel, inside a network namespace of the test's own
// (unshare in a child process: the namespace and its device vanish with the child). Needs
// root; skips elsewhere.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "adapter/adapter.h"
#include "process/state.h"

namespace kavlen {
namespace {

// Runs `body` in a child process inside a fresh network namespace. The child's answer is
// "ok", "skip: ..." or what went wrong.
std::string InNetworkNamespace(const std::function<std::string()>& body) {
  // The pipe carries the child's answer back. A gtest failure raised in the child would stay in
  // its copy of the memory, which is why the body returns a string instead of using EXPECT.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    std::string answer;
    // unshare changes only the process that calls it, so the test process keeps its own network.
    if (unshare(CLONE_NEWNET) != 0)
      answer = "skip: no network namespace (needs root)";
    else
      answer = body();
    ssize_t ignored = write(pipe_fds[1], answer.data(), answer.size());
    (void)ignored;
    // Skips exit handlers and static destructors, which belong to the parent's gtest run.
    _exit(0);
  }
  // Without this the loop below would wait for ever: read reports the end only when no write end
  // is left open.
  close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A crash in the body shows up here, together with whatever the child had managed to write.
  if (!WIFEXITED(status)) return "child died: " + answer;
  return answer;
}

// Appends the text for errno, so the condition should be the system call itself, with nothing
// after it that could change errno. It returns a std::string, which is why the lambdas below spell
// out their return type.
#define CHECK_OR_RETURN(cond, what) \
  if (!(cond)) return std::string(what) + " (" + std::strerror(errno) + ")"

// The Internet checksum: big-endian 16-bit words added up, carries folded back in, result
// inverted. A sum of 0x1FFFE folds to 0xFFFE + 1 = 0xFFFF and gives 0. An odd last byte counts as
// the high half of a word. The sum argument lets a caller start from words that are not in the
// buffer.
std::uint16_t Checksum(const std::uint8_t* data, std::size_t length, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (length & 1) sum += data[length - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4/UDP datagram with both checksums, computed here independently of the program.
std::vector<std::uint8_t> UdpDatagram(std::uint32_t src, std::uint16_t sport, std::uint32_t dst,
                                      std::uint16_t dport, const std::string& payload) {
  std::size_t udp_length = 8 + payload.size();
  std::vector<std::uint8_t> p(20 + udp_length, 0);
  // Version 4 and a header of five 32-bit words, so 20 bytes without options.
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  for (int i = 0; i < 4; ++i) {
    // Highest byte first: 0xC0A81907 becomes C0 A8 19 07.
    p[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<std::uint8_t>(dst >> (24 - 8 * i));
  }
  // Taken while bytes 10 and 11 are still zero, as the checksum is defined over a header with an
  // empty checksum field. The UDP checksum below depends on the same order.
  std::uint16_t ip_sum = Checksum(p.data(), 20);
  p[10] = ip_sum >> 8;
  p[11] = ip_sum & 0xFF;
  std::uint8_t* udp = p.data() + 20;
  udp[0] = sport >> 8, udp[1] = sport & 0xFF, udp[2] = dport >> 8, udp[3] = dport & 0xFF;
  udp[4] = static_cast<std::uint8_t>(udp_length >> 8), udp[5] = udp_length & 0xFF;
  std::memcpy(udp + 8, payload.data(), payload.size());
  // The pseudo-header that UDP adds to its checksum: both addresses in 16-bit halves, protocol 17
  // and the UDP length.
  std::uint32_t pseudo = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + 17 +
                         static_cast<std::uint32_t>(udp_length);
  std::uint16_t udp_sum = Checksum(udp, udp_length, pseudo);
  // In UDP over IPv4 a checksum of 0 means that none was computed, so a computed 0 is sent as
  // 0xFFFF.
  if (udp_sum == 0) udp_sum = 0xFFFF;
  udp[6] = udp_sum >> 8, udp[7] = udp_sum & 0xFF;
  return p;
}

constexpr std::uint32_t kPeer = 0xC0A81907;  // 192.168.25.7, on the adapter's subnet

// Takes both values in host byte order and converts them.
sockaddr_in Address(std::uint32_t host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  a.sin_port = htons(port);
  return a;
}

// Opens and starts the adapter; "" when that worked.
std::string OpenStarted(const char* name, std::unique_ptr<Adapter>* adapter,
                        AdapterRecord& record) {
  int error = 0;
  *adapter = OpenAdapterDevice(name, &error);
  if (!*adapter) return "open failed: " + std::string(std::strerror(error));
  AdapterCompletion started =
      AwaitAdapterRequest(**adapter, record, (*adapter)->Start(record), false);
  if (started.outcome != AdapterOutcome::kDone)
    return "start failed: " + std::string(std::strerror(started.raw.error));
  return "";
}

void ExpectOk(const std::string& answer) {
  // GTEST_SKIP returns from this function only. That is enough because the call is the last
  // statement of the tests that use it.
  if (answer.rfind("skip:", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "ok");
}

TEST(TunAdapterTest, ReadsThePacketsTheHostSendsThroughIt) {
  ExpectOk(InNetworkNamespace([]() -> std::string {
    std::unique_ptr<Adapter> adapter;
    AdapterRecord record;
    std::string failed = OpenStarted("kvtest0", &adapter, record);
    if (!failed.empty()) return failed;
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = Address(kPeer, 9999);
    CHECK_OR_RETURN(sendto(sock, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 5,
                    "sendto");
    // The kernel may send other packets of its own first (IPv6 neighbour discovery).
    for (int i = 0; i < 20; ++i) {
      std::uint8_t packet[kAdapterReadSize];
      AdapterCompletion read =
          AwaitAdapterRequest(*adapter, record, adapter->ReadPacket(record, packet, sizeof packet));
      if (read.outcome != AdapterOutcome::kDone) return "read did not complete";
      // The record is used again for the next read, and a signal left over from this one could
      // pass for its completion.
      record.event().Reset();
      // 20 bytes of IP header, 8 of UDP and 5 of "hello" make 33. The length is tested first, so
      // the offsets used here and below lie within what was read. IPv6 packets fail the 0x45 test
      // and are passed over.
      if (read.bytes < 33 || packet[0] != 0x45 || packet[9] != 17) continue;
      if (std::memcmp(packet + 16, "\xc0\xa8\x19\x07", 4) != 0) return "wrong destination";
      // The destination port lies two bytes into the UDP header, at 20 + 2; 0x270F is 9999.
      if (packet[22] != 0x27 || packet[23] != 0x0f) return "wrong port";
      if (read.bytes != 33 || std::memcmp(packet + 28, "hello", 5) != 0) return "wrong payload";
      return "ok";
    }
    return "the datagram never came through the adapter";
  }));
}

TEST(TunAdapterTest, WrittenPacketIsReceivedByTheHost) {
  ExpectOk(InNetworkNamespace([]() -> std::string {
    std::unique_ptr<Adapter> adapter;
    AdapterRecord record;
    std::string failed = OpenStarted("kvtest0", &adapter, record);
    if (!failed.empty()) return failed;
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = Address(AdapterHostAddress, 6000);
    CHECK_OR_RETURN(bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0, "bind");
    // A datagram the kernel drops, for a bad checksum for instance, then ends as a failed receive
    // after five seconds and not as a hang.
    timeval limit{5, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    // The sender is the peer's address, so to the host the packet looks as if it had arrived from
    // the far side of the adapter.
    std::vector<std::uint8_t> datagram =
        UdpDatagram(kPeer, 5000, AdapterHostAddress, 6000, "from the phone");
    AdapterCompletion wrote = WriteAdapterPacket(*adapter, record, datagram.data(),
                                                 static_cast<std::uint32_t>(datagram.size()));
    if (wrote.outcome != AdapterOutcome::kDone) return "write failed";

    char got[64];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t n =
        recvfrom(sock, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    CHECK_OR_RETURN(n >= 0, "nothing received");
    if (std::string(got, n) != "from the phone") return "wrong payload";
    if (ntohl(from.sin_addr.s_addr) != kPeer || ntohs(from.sin_port) != 5000) return "wrong sender";
    return "ok";
  }));
}

TEST(TunAdapterTest, ClearRequestReleasesThePendingRead) {
  ExpectOk(InNetworkNamespace([]() -> std::string {
    std::unique_ptr<Adapter> adapter;
    // Two records, because the clear request is made while the read still occupies the first one.
    AdapterRecord record, clear;
    std::string failed = OpenStarted("kvtest0", &adapter, record);
    if (!failed.empty()) return failed;
    std::uint8_t packet[kAdapterReadSize];
    IoResult request;
    // Read until nothing is left, so that the next read is pending.
    for (int i = 0; i < 50; ++i) {
      request = adapter->ReadPacket(record, packet, sizeof packet);
      // Packets the kernel sent on its own complete at once and are thrown away; the first read
      // that does not complete is the one to be released.
      if (request.status != IoStatus::kDone) break;
    }
    if (request.status != IoStatus::kPending) return "read never became pending";
    std::thread releaser([&] { adapter->ClearIrp(clear); });
    // 0 is the index of the only event in the list, so a timeout or an error fails the comparison
    // below.
    int woke = WaitAny({record.pending}, 5000);
    // Joined before any return, since destroying a thread that is still joinable terminates the
    // process.
    releaser.join();
    if (woke != 0) return "the clear request did not release the read";
    // Zero bytes distinguish a released read from one that a real packet completed.
    if (adapter->CompletedBytes(record) != 0) return "released read carried bytes";
    return "ok";
  }));
}

TEST(TunAdapterTest, OpensAPersistentDeviceThatAlreadyExists) {
  ExpectOk(InNetworkNamespace([]() -> std::string {
    int fd = open("/dev/net/tun", O_RDWR);
    CHECK_OR_RETURN(fd >= 0, "open /dev/net/tun");
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(req.ifr_name, "kvpersist", IFNAMSIZ - 1);
    CHECK_OR_RETURN(ioctl(fd, TUNSETIFF, &req) == 0, "create");
    // Makes the device outlast its descriptor; otherwise the close below would remove it.
    CHECK_OR_RETURN(ioctl(fd, TUNSETPERSIST, 1) == 0, "persist");
    // Must come before the adapter opens the device: a TUN device with a single queue cannot be
    // attached to a second descriptor at the same time.
    close(fd);
    std::unique_ptr<Adapter> adapter;
    AdapterRecord record;
    std::string failed = OpenStarted("kvpersist", &adapter, record);
    if (!failed.empty()) return failed;
    return if_nametoindex("kvpersist") != 0 ? "ok" : "device vanished";
  }));
}

TEST(TunAdapterTest, RefusesANameThatCannotBeADevice) {
  int error = 0;
  // Linux interface names have at most 15 characters, and this one has 37.
  EXPECT_EQ(OpenAdapterDevice("a-name-far-too-long-for-any-interface", &error), nullptr);
  EXPECT_NE(error, 0);
  // Needs a refusal of its own: the kernel takes an empty name as a request to pick one, so the
  // open could otherwise succeed under a name nobody asked for.
  EXPECT_EQ(OpenAdapterDevice("", &error), nullptr);
}

}  // namespace
}  // namespace kavlen
