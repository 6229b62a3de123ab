// The setup tool on Linux. The adapter is a persistent TUN device named by the last part of
// the hardware identifier ("vepna"), with the host address; the network configuration is the
// kernel's, reached with ioctls on a socket of this network namespace. Its write lock is a
// lock file that also holds its holder's description (KAVLEN_NETWORK_LOCK, or
// /run/kavlen-network.lock). The host service goes into the program's own service
// registry (adapter/service_manager_linux.cpp), beside the tool as "kbservice".
//
// The kernel's TUN driver needs no setup information file and keeps no copies of one: the
// pre-installation finds nothing to copy and the store of copies is empty.
//
// Run through sudo, the device belongs to the calling user (SUDO_UID), so that the program
// can open it without administrator rights; otherwise only an administrator can.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapter/adapter.h"
#include "adapter/service_registry.h"
#include "base/event.h"
#include "base/platform.h"
#include "base/unique_fd.h"
#include "setup/setup_tool.h"

namespace kavlen {
namespace {

constexpr const char* kLockVariable = "KAVLEN_NETWORK_LOCK";
constexpr const char* kDefaultLockPath = "/run/kavlen-network.lock";
constexpr std::size_t kHolderMax = 256;

// The interface name of a hardware identifier: its part after the last backslash.
std::string InterfaceName(std::string_view hardware_id) {
  std::size_t slash = hardware_id.rfind('\\');
  return std::string(slash == std::string_view::npos ? hardware_id : hardware_id.substr(slash + 1));
}

bool FillRequest(ifreq* request, const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  std::memset(request, 0, sizeof *request);
  std::memcpy(request->ifr_name, name.c_str(), name.size());
  return true;
}

// The TUN control device attached to the interface `name` with `flags`. -1 on failure.
int AttachTun(const std::string& name, int flags) {
  ifreq request;
  if (!FillRequest(&request, name)) return -1;
  request.ifr_flags = static_cast<short>(flags);  // IFF_TUN_EXCL is the sign bit
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return -1;
  if (ioctl(tun, TUNSETIFF, &request) != 0) {
    close(tun);
    return -1;
  }
  return tun;
}

std::optional<uid_t> InvokingUser() {
  const char* text = std::getenv("SUDO_UID");
  if (!text) return std::nullopt;
  std::optional<std::uint32_t> uid = ParseDecimal(text);
  if (!uid || *uid == static_cast<std::uint32_t>(-1)) return std::nullopt;
  return static_cast<uid_t>(*uid);
}

class LinuxSetupPort : public SetupPort {
 public:
  std::string ToolPath() override { return ProgramPath(); }
  SetupFileNames FileNames() override { return {"kavlen-setup", "vepna.inf", "kbservice"}; }

  void ShowMessage(std::string_view text, std::string_view caption, bool) override {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
                 static_cast<int>(text.size()), text.data());
  }

  void Sleep(std::uint32_t ms) override { SleepMs(ms); }

  bool StartComponentRuntime() override { return true; }
  bool InitializeSecurity() override { return true; }

  bool CreateConfiguration() override {
    control_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return control_.get() >= 0;
  }

  bool QueryWriteLock() override {
    const char* forced = std::getenv(kLockVariable);
    std::string path = forced && *forced ? forced : kDefaultLockPath;
    lock_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    return lock_.get() >= 0;
  }

  bool AcquireWriteLock(std::uint32_t timeout_ms, std::string_view client,
                        std::string* holder) override {
    std::uint64_t deadline = MonotonicMs() + timeout_ms;
    while (flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      if (MonotonicMs() >= deadline) {
        char text[kHolderMax];
        ssize_t n = pread(lock_.get(), text, sizeof text, 0);
        holder->assign(text, n > 0 ? static_cast<std::size_t>(n) : 0);
        return false;
      }
      SleepMs(1);
    }
    locked_ = true;
    // The description is for whoever finds the lock taken.
    if (ftruncate(lock_.get(), 0) == 0) {
      ssize_t written = pwrite(lock_.get(), client.data(), client.size(), 0);
      (void)written;
    }
    return true;
  }

  bool InitializeConfiguration() override { return true; }

  bool QueryAdapterClass() override {
    // The adapter class is the kernel's TUN driver.
    UniqueFd tun(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    return tun.get() >= 0;
  }

  bool QueryClassSetup() override { return true; }

  bool FindAdapter(std::string_view hardware_id) override {
    found_.clear();
    std::string name = InterfaceName(hardware_id);
    ifreq request;
    if (!FillRequest(&request, name)) return false;
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    request.ifr_data = reinterpret_cast<char*>(&info);
    if (ioctl(control_.get(), SIOCETHTOOL, &request) != 0) return false;
    // A TAP device or another kind of interface under the same name is not our adapter.
    if (std::strcmp(info.driver, "tun") != 0 || std::strcmp(info.bus_info, "tun") != 0)
      return false;
    found_ = name;
    return true;
  }

  bool RemoveFoundAdapter() override {
    std::string name = std::move(found_);
    found_.clear();
    // Attaching fails while the program has the device open.
    UniqueFd tun(AttachTun(name, IFF_TUN | IFF_NO_PI));
    if (tun.get() < 0) return false;
    // Once no longer persistent, the device goes with the last descriptor attached to it.
    return ioctl(tun.get(), TUNSETPERSIST, 0) == 0;
  }

  bool InstallAdapter(std::string_view hardware_id) override {
    std::string name = InterfaceName(hardware_id);
    UniqueFd tun(AttachTun(name, IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL));
    if (tun.get() < 0) return false;
    std::optional<uid_t> owner = InvokingUser();
    bool ok = !owner || ioctl(tun.get(), TUNSETOWNER, static_cast<unsigned long>(*owner)) == 0;
    ok = ok && ioctl(tun.get(), TUNSETPERSIST, 1) == 0;
    if (!ok) return false;
    if (Address(name)) return true;
    // Half an adapter is no adapter: the device goes again with our descriptor.
    ioctl(tun.get(), TUNSETPERSIST, 0);
    return false;
  }

  std::vector<std::string> StoredSetupInformationFiles() override { return {}; }

  std::optional<std::string> ReadHead(const std::string& path, std::size_t bytes) override {
    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) return std::nullopt;
    std::string head(bytes, '\0');
    std::size_t have = 0;
    while (have < bytes) {
      ssize_t n = read(file.get(), head.data() + have, bytes - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    head.resize(have);
    return head;
  }

  void UninstallSetupInformation(const std::string&) override {}
  void RemoveFile(const std::string& path) override { unlink(path.c_str()); }
  bool PreinstallDriver(const std::string&) override { return true; }

  void ReleaseClassSetup() override {}
  void ReleaseAdapterClass() override {}
  bool ApplyChanges() override { return true; }
  void CloseConfiguration() override { control_.reset(); }
  void CloseWriteLock() override {
    if (locked_) {
      if (ftruncate(lock_.get(), 0) != 0) {
      }
      flock(lock_.get(), LOCK_UN);
    }
    locked_ = false;
    lock_.reset();
  }
  void StopComponentRuntime() override {}

 private:
  // Gives the interface the host address on its /24 and brings it up.
  bool Address(const std::string& name) {
    ifreq request;
    if (!FillRequest(&request, name)) return false;
    auto* address = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(AdapterHostAddress);
    if (ioctl(control_.get(), SIOCSIFADDR, &request) != 0) return false;
    address->sin_addr.s_addr = htonl(0xFFFFFF00u);
    if (ioctl(control_.get(), SIOCSIFNETMASK, &request) != 0) return false;
    if (!FillRequest(&request, name) || ioctl(control_.get(), SIOCGIFFLAGS, &request) != 0)
      return false;
    request.ifr_flags |= IFF_UP;
    return ioctl(control_.get(), SIOCSIFFLAGS, &request) == 0;
  }

  UniqueFd control_;
  UniqueFd lock_;
  bool locked_ = false;
  std::string found_;
};

}  // namespace

std::unique_ptr<SetupPort> OpenPlatformSetupPort() {
  return std::make_unique<LinuxSetupPort>();
}

std::unique_ptr<ServiceManager> OpenSetupServiceManager() {
  return OpenPlatformServiceManager();
}

}  // namespace kavlen
