// kavlen-setup itself on the real kernel: it creates, keeps and removes the persistent TUN
// device with the host address, and registers, stops and removes the host service (the real
// kbservice beside it) in a registry folder of the test's own. Everything runs in a child
// process inside a fresh network and mount namespace (with its own view of /sys), so the
// device, the namespace and the service vanish with the child. Needs root; skips elsewhere.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/service_manager.h"
#include "adapter/service_registry.h"
#include "base/event.h"

namespace kavlen {
namespace {

// Drives the built kavlen-setup as a separate process and checks what the kernel and the service
// registry show afterwards. A test passes its body to Check, which runs it through InNamespaces in
// a forked child; the body's answer travels back over a pipe, because gtest assertions made in the
// child would not reach the parent's result. Inside, RunProgram starts the tool, DescribeAdapter
// and DescribeService turn the state into one line of text, and EXPECT_OR_RETURN ends the body at
// the first mismatch. Check sets the environment before the body runs, since started programs
// inherit it and DescribeService reads it.
const std::string kBin = KAVLEN_BIN_DIR;
// Given to the tool as SUDO_UID and expected back as the device's owner. It differs from root's 0,
// so a device left to the calling user would show.
constexpr unsigned kOwner = 4321;

// Runs `body` in a child process inside fresh network and mount namespaces. The child's
// answer is "ok", "skip: ..." or what went wrong.
std::string InNamespaces(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    std::string answer;
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
      answer = "skip: no network namespace (needs root)";
    else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
      answer = std::string("skip: cannot mount this namespace's /sys: ") + std::strerror(errno);
    else
      answer = body();
    // The answer is the only thing that comes back: whatever the body changed in memory stays in
    // the child's copy.
    ssize_t ignored = write(pipe_fds[1], answer.data(), answer.size());
    (void)ignored;
    // Leaves without running exit handlers or flushing stdio buffers copied from the parent, which
    // would otherwise print the parent's pending output twice.
    _exit(0);
  }
  // The parent must drop its own write end first, or the read below would never see the end of the
  // pipe. The end comes only once every process holding a copy has closed it.
  close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) answer.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  // Reaped after the pipe is drained: waiting first would deadlock with a child blocked on a full
  // pipe.
  waitpid(child, &status, 0);
  // A child ended by a signal has no exit status. Whatever it had written by then is kept as a
  // hint.
  if (!WIFEXITED(status)) return "child died: " + answer;
  return answer;
}

struct Outcome {
  // Stays -1 when no pipe could be made, and is also -1 when a signal ended the program. 127 means
  // that execv failed.
  int exit_code = -1;
  std::string output;  // standard output and error together
};

// Runs `program` with `args` and blocks until its output ends and it has exited. No shell is
// involved, so an argument with blanks arrives as one argument.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args) {
  Outcome outcome;
  int out[2];
  if (pipe(out) != 0) return outcome;
  pid_t child = fork();
  if (child == 0) {
    // Both streams share one pipe, so their text is collected in the order in which it was
    // written.
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    // These pointers borrow from `program` and `args`, which outlive the execv call. The casts
    // only satisfy its signature; the strings are not written to.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. Returning instead would let a second copy of the test carry
    // on.
    _exit(127);
  }
  close(out[1]);
  char buffer[512];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) outcome.output.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Tells a file that cannot be opened (nullopt) from an empty one (""). Trailing newlines go, so a
// sysfs value "4321\n" compares as "4321".
std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// What this namespace's kernel says of the adapter; empty when there is none.
std::string DescribeAdapter() {
  const std::string name = kAdapterDefaultName;
  unsigned index = if_nametoindex(name.c_str());
  // Index 0 is never a real interface; it means that the name is unknown in this namespace.
  if (index == 0) return "";
  std::string sys = "/sys/class/net/" + name + "/";
  std::ostringstream text;
  // The kernel offers this attribute for TUN and TAP devices only, so its absence marks another
  // kind of interface.
  std::optional<std::string> flags = ReadText(sys + "tun_flags");
  if (!flags) return "not a TUN device";
  // The attribute is hexadecimal text, and base 16 accepts its 0x prefix. For example 0x1801 has
  // the bits 0x1 and 0x800 and reads "tun persistent", while 0x1802 lacks 0x1 and reads "tap
  // persistent".
  unsigned long tun_flags = std::strtoul(flags->c_str(), nullptr, 16);
  text << ((tun_flags & IFF_TUN) ? "tun" : "tap");
  text << ((tun_flags & IFF_PERSIST) ? " persistent" : " transient");
  text << " owner " << ReadText(sys + "owner").value_or("?");

  // Nothing is sent on this socket; interface ioctls just need some socket to be issued on.
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  char address[INET_ADDRSTRLEN] = "none";
  char mask[INET_ADDRSTRLEN] = "none";
  // Each ioctl overwrites the value part of the request but not the name, so one request serves
  // all three queries. When a query fails, its "none" stays.
  if (ioctl(sock, SIOCGIFADDR, &request) == 0)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&request.ifr_addr)->sin_addr, address,
              sizeof address);
  if (ioctl(sock, SIOCGIFNETMASK, &request) == 0)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&request.ifr_netmask)->sin_addr, mask,
              sizeof mask);
  bool up = ioctl(sock, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP);
  close(sock);
  text << " " << address << "/" << mask << (up ? " up" : " down");
  return text.str();
}

// The host service as the registry sees it: "none", or its state and executable.
std::string DescribeService() {
  std::unique_ptr<ServiceManager> services = OpenPlatformServiceManager();
  ServiceHandle manager = ServiceHandle::kNone;
  if (services->OpenManager(kManagerConnect, &manager) != kServiceOk) return "no manager";
  ServiceHandle service = ServiceHandle::kNone;
  // Only the right to query is asked for, so describing the service cannot change it.
  ServiceError error = services->OpenService(manager, "Kavlen", kServiceQueryStatus, &service);
  std::string description;
  if (error == kErrorServiceDoesNotExist) {
    description = "none";
  } else if (error != kServiceOk) {
    description = "error " + std::to_string(error);
  } else {
    // The tool does not wait for the service to come up; the test gives it a bounded time.
    ServiceStatus status;
    // At most 100 polls of 50 ms, about 5 s. A service still starting after that is reported by
    // its state number and fails the comparison.
    for (int poll = 0; poll < 100; ++poll) {
      if (services->QueryStatus(service, &status) != kServiceOk ||
          status.state != kServiceStartPending)
        break;
      SleepMs(50);
    }
    description = status.state == kServiceRunning   ? "running"
                  : status.state == kServiceStopped ? "stopped"
                                                    : "state " + std::to_string(status.state);
    // Needs the variable that Check sets; outside Check there is no registry folder to look in.
    std::string root = std::getenv(kRegistryRootVariable);
    // The definition is read from its file rather than asked of the service manager, so the text
    // shows what was really stored.
    std::optional<std::string> text = ReadText(root + "/kavlen/" + kDefinitionFile);
    std::optional<ServiceDefinition> definition =
        text ? ParseServiceDefinition(*text) : std::nullopt;
    if (!definition) return description + " without a definition";
    description += " " + definition->executable;
    description += definition->start_type == kStartAutomatic ? " auto" : " not-auto";
    services->Close(service);
  }
  services->Close(manager);
  return description;
}

// Best effort for the cleanup: a missing manager or service, or a refused stop, is passed over in
// silence. It sends the stop request and does not wait for the service to end.
void StopServiceIfRunning() {
  std::unique_ptr<ServiceManager> services = OpenPlatformServiceManager();
  ServiceHandle manager = ServiceHandle::kNone;
  ServiceHandle service = ServiceHandle::kNone;
  if (services->OpenManager(kManagerConnect, &manager) != kServiceOk) return;
  if (services->OpenService(manager, "Kavlen", kServiceStop, &service) == kServiceOk) {
    services->Control(service, kControlStop, nullptr);
    services->Close(service);
  }
  services->Close(manager);
}

// Usable only where std::string is returned, and `actual` must be a std::string for the message to
// concatenate. `actual` is evaluated once, which matters because it often runs the tool;
// `expected` is evaluated again on a mismatch. The do/while makes it a single statement.
#define EXPECT_OR_RETURN(actual, expected, what)                                                \
  do {                                                                                          \
    auto got = (actual);                                                                        \
    if (got != (expected))                                                                      \
      return std::string(what) + ": got [" + got + "], wanted [" + std::string(expected) + "]"; \
  } while (0)

// Joins code and output so that one comparison covers both. A silent success is "0 " with the
// blank, so any unexpected output fails the check too.
std::string ExitOf(const Outcome& outcome) {
  return std::to_string(outcome.exit_code) + " " + outcome.output;
}

class SetupLinuxTest : public ::testing::Test {
 protected:
  // Skips when the namespaces cannot be had and otherwise requires exactly "ok". The skip returns
  // from Check alone, so a test should do nothing after calling it.
  void Check(const std::function<std::string(const std::string& folder)>& body) {
    std::string answer = InNamespaces([&] {
      // Must be a writable array, since mkdtemp replaces the X's in place.
      char pattern[] = "/tmp/kavlen-setup-test-XXXXXX";
      if (!mkdtemp(pattern)) return std::string("mkdtemp failed");
      std::string folder = pattern;
      // Set in the child only, so the parent and the other tests keep their environment. The
      // registry and the lock file both land in the folder that is removed at the end.
      setenv(kRegistryRootVariable, (folder + "/services").c_str(), 1);
      setenv("KAVLEN_NETWORK_LOCK", (folder + "/network.lock").c_str(), 1);
      setenv("SUDO_UID", std::to_string(kOwner).c_str(), 1);
      std::string result = body(folder);
      // A service left running ends with its folder at the latest.
      StopServiceIfRunning();
      std::filesystem::remove_all(folder);
      return result;
    });
    if (answer.rfind("skip:", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "ok");
  }

  const std::string tool_ = kBin + "/kavlen-setup";
  const std::string service_ = kBin + "/kbservice";
  // The exact text DescribeAdapter gives for a good installation; every part of it has to match,
  // the owner included.
  const std::string installed_ =
      "tun persistent owner " + std::to_string(kOwner) + " 192.168.25.100/255.255.255.0 up";
};

TEST_F(SetupLinuxTest, InstallsReinstallsStopsAndRemovesTheAdapterAndTheService) {
  Check([&](const std::string&) -> std::string {
    EXPECT_OR_RETURN(ExitOf(RunProgram(tool_, {})), "0 ", "first install");
    EXPECT_OR_RETURN(DescribeAdapter(), installed_, "adapter after install");
    EXPECT_OR_RETURN(DescribeService(), "running " + service_ + " auto", "service after install");
    // Kept to tell a recreated device from a kept one: the name is the same both times, the
    // kernel's index is not.
    unsigned first = if_nametoindex(kAdapterDefaultName);

    // Reinstalling removes first: a new device, still exactly one, and one service.
    EXPECT_OR_RETURN(ExitOf(RunProgram(tool_, {"reinstall"})), "0 ", "reinstall");
    EXPECT_OR_RETURN(DescribeAdapter(), installed_, "adapter after reinstall");
    if (if_nametoindex(kAdapterDefaultName) == first) return std::string("device was kept");
    EXPECT_OR_RETURN(DescribeService(), "running " + service_ + " auto", "service after reinstall");

    // The program can open what the tool made.
    {
      // The block bounds the adapter's lifetime: its end releases the device, which the install
      // after it needs in order to replace it.
      int error = 0;
      std::unique_ptr<Adapter> adapter = OpenAdapterDevice(kAdapterDefaultName, &error);
      if (!adapter) return "the program cannot open the adapter: " + std::to_string(error);
      // While the program holds it the device cannot go, and the exit code says so.
      Outcome busy = RunProgram(tool_, {"uninstall"});
      EXPECT_OR_RETURN(ExitOf(busy), "1 ", "uninstall while the program runs");
      EXPECT_OR_RETURN(DescribeAdapter(), installed_, "adapter kept while open");
    }
    EXPECT_OR_RETURN(ExitOf(RunProgram(tool_, {})), "0 ", "install after the program left");
    EXPECT_OR_RETURN(DescribeAdapter(), installed_, "adapter after the program left");

    // Stopping keeps the registration: the service is then "stopped" and still "auto", not "none".
    EXPECT_OR_RETURN(ExitOf(RunProgram(tool_, {"stopservice"})), "0 ", "stopservice");
    EXPECT_OR_RETURN(DescribeService(), "stopped " + service_ + " auto", "service stopped");
    EXPECT_OR_RETURN(DescribeAdapter(), installed_, "stopservice leaves the adapter");

    EXPECT_OR_RETURN(ExitOf(RunProgram(tool_, {"uninstall"})), "0 ", "uninstall");
    EXPECT_OR_RETURN(DescribeAdapter(), "", "adapter after uninstall");
    EXPECT_OR_RETURN(DescribeService(), "none", "service after uninstall");
    EXPECT_OR_RETURN(ExitOf(RunProgram(tool_, {"uninstall"})), "0 ",
                     "uninstall with nothing there");
    return "ok";
  });
}

TEST_F(SetupLinuxTest, ALockHeldElsewhereIsNamedAndNothingChanges) {
  Check([&](const std::string& folder) -> std::string {
    EXPECT_OR_RETURN(ExitOf(RunProgram(tool_, {})), "0 ", "install");
    // Opened without O_CREAT, so this also relies on the install having left the lock file behind.
    int lock = open((folder + "/network.lock").c_str(), O_RDWR | O_CLOEXEC);
    // flock locks belong to the open file description, so this one conflicts with the tool's even
    // though both use the same path.
    if (lock < 0 || flock(lock, LOCK_EX) != 0) return std::string("cannot take the lock");
    std::string holder = "Network Manager";
    // Emptied before writing, so that no tail of a longer earlier holder name remains. The tool is
    // expected to show this text as it stands.
    if (ftruncate(lock, 0) != 0 || pwrite(lock, holder.data(), holder.size(), 0) < 0)
      return std::string("cannot describe the lock");
    Outcome locked = RunProgram(tool_, {"uninstall"});
    // Releases the lock. O_CLOEXEC kept the descriptor out of the tool, so no other copy holds it
    // on.
    close(lock);
    EXPECT_OR_RETURN(ExitOf(locked), "1 Error: Network Manager\n", "uninstall while locked");
    EXPECT_OR_RETURN(DescribeAdapter(), installed_, "adapter kept");
    EXPECT_OR_RETURN(DescribeService(), "running " + service_ + " auto", "service kept");
    EXPECT_OR_RETURN(ExitOf(RunProgram(tool_, {"uninstall"})), "0 ", "uninstall once free");
    return "ok";
  });
}

TEST_F(SetupLinuxTest, OtherDevicesAndRenamedToolsAreLeftAlone) {
  Check([&](const std::string& folder) -> std::string {
    // A TAP device that happens to carry the adapter's name is not the adapter.
    ifreq request{};
    std::strncpy(request.ifr_name, kAdapterDefaultName, IFNAMSIZ - 1);
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    int tap = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    // Persistence lets the device outlive the close below; without it the device would be gone
    // before the tool runs.
    if (tap < 0 || ioctl(tap, TUNSETIFF, &request) != 0 || ioctl(tap, TUNSETPERSIST, 1) != 0)
      return std::string("cannot make a TAP device: ") + std::strerror(errno);
    close(tap);
    // "tap persistent" is 14 characters long. Owner, address and state after it do not matter
    // here.
    std::string tap_description = DescribeAdapter().substr(0, 14);
    EXPECT_OR_RETURN(tap_description, "tap persistent", "the TAP device");
    EXPECT_OR_RETURN(ExitOf(RunProgram(tool_, {"uninstall"})), "0 ",
                     "uninstall beside a TAP device");
    EXPECT_OR_RETURN(DescribeAdapter().substr(0, 14), "tap persistent", "TAP device kept");
    EXPECT_OR_RETURN(ExitOf(RunProgram(tool_, {})), "1 Error: Failed to install the driver\n",
                     "install beside a TAP device");
    EXPECT_OR_RETURN(DescribeService(), "running " + service_ + " auto",
                     "the service is registered whatever the driver steps gave");

    // Renamed, the tool finds neither its files nor anything to touch.
    std::string copy = folder + "/setup-copy";
    // copy_file carries the permission bits along, so the copy can be executed.
    std::filesystem::copy_file(tool_, copy);
    EXPECT_OR_RETURN(ExitOf(RunProgram(copy, {"uninstall"})),
                     "255 Error: Could not find the required file\n", "renamed tool");
    EXPECT_OR_RETURN(DescribeService(), "running " + service_ + " auto", "service kept");
    return "ok";
  });
}

}  // namespace
}  // namespace kavlen
