// The service manager on Linux: a registry folder of our own (see service_registry.h) and
// services that are detached processes answering on a Unix socket in their sub-folder.
//
// The registry folder is KAVLEN_SERVICE_ROOT when set; otherwise /run/kavlen for root and
// $XDG_RUNTIME_DIR/kavlen-services for other users that have a runtime folder. Whoever may
// write the registry folder stands where an administrator stands: only they may open the
// manager for changes, create, start, stop and delete services. Anyone may connect, query,
// and send a service its own control codes if the service's socket lets them.
//
// A service's state is what it says on its socket. Between its start and its first answer
// its process (recorded by id and start time, so a reused id is not mistaken for it) stands
// for it as "start pending". A service marked for deletion is removed by the first look at
// it after its process has ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "adapter/host_service.h"
#include "adapter/service_manager.h"
#include "adapter/service_registry.h"
#include "base/event.h"
#include "base/unique_fd.h"
#include "base/unix_socket.h"

extern char** environ;

namespace kavlen {

ProgramFileNames PlatformProgramFileNames() {
  return {"kavlen", "kbservice"};
}

namespace {

// Rights that change the registry or a service, as opposed to connecting and looking.
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kWriteDacOwner = 0x000C0000;
constexpr std::uint32_t kManagerChangeRights = kManagerCreateService | 0x0008 | 0x0020 |
                                               kServiceDelete | kWriteDacOwner | kGenericWrite |
                                               kGenericAll;
constexpr std::uint32_t kServiceChangeRights = kServiceChangeConfig | kServiceStart | kServiceStop |
                                               kServicePauseContinue | kServiceDelete |
                                               kWriteDacOwner | kGenericWrite | kGenericAll;

// How long a started service has to answer on its socket, and how long one exchange on the
// socket may take.
constexpr std::uint64_t kStartAnswerMs = 30000;
constexpr std::uint32_t kStartAnswerPollMs = 10;
constexpr int kExchangeTimeoutMs = 3000;

std::string RegistryRoot() {
  const char* forced = std::getenv(kRegistryRootVariable);
  if (forced && *forced) return forced;
  if (geteuid() != 0) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') return std::string(runtime) + "/kavlen-services";
  }
  return "/run/kavlen";
}

bool IsCleanAbsolutePath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.size() > 4095) return false;
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool CanChange(const std::string& folder) {
  return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

ServiceError FromErrno(int error) {
  switch (error) {
    case 0:
      return kServiceOk;
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENOEXEC:
      return kErrorBadExeFormat;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    default:
      return kErrorAccessDenied;
  }
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 65536) break;
  }
  close(fd);
  return text;
}

// Writes a file whole or not at all: a reader never sees half a definition.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  std::string temporary = path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

// The start time of a process in clock ticks since boot, and whether it has ended (a
// process that ended but was not yet reaped still has an entry).
struct ProcessInfo {
  std::uint64_t start_ticks = 0;
  bool ended = true;
};

std::optional<ProcessInfo> ReadProcess(pid_t pid) {
  std::optional<std::string> stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold anything; the fields follow the last ')'.
  std::size_t close_paren = stat->rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close_paren + 1));
  std::string state;
  fields >> state;
  std::string field;
  for (int i = 0; i < 18 && fields >> field; ++i) {
  }
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  ProcessInfo info;
  info.start_ticks = start;
  info.ended = state == "Z" || state == "X" || state == "x";
  return info;
}

// The registry's lock, held while a step reads and changes a service's files.
class RegistryLock {
 public:
  explicit RegistryLock(const std::string& root) {
    fd_ = open((root + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~RegistryLock() {
    if (fd_ >= 0) close(fd_);
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  int fd_ = -1;
};

// One request and its reply on a service's socket. 0 or the errno of the failure:
// ENOENT/ECONNREFUSED when no service listens, ETIMEDOUT, EPROTO for a garbled reply.
int Exchange(const std::string& socket_path, const ServiceRequest& request, ServiceReply* reply) {
  int error = 0;
  UniqueFd sock = ConnectUnixSocket(socket_path, &error, kExchangeTimeoutMs);
  if (!sock) return error;

  std::string line = FormatServiceRequest(request);
  if (send(sock.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : EPROTO;

  std::string answer;
  char buffer[kServiceLineMax];
  while (answer.find('\n') == std::string::npos && answer.size() < kServiceLineMax) {
    ssize_t n = recv(sock.get(), buffer, kServiceLineMax - answer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : EPROTO;
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t end = answer.find('\n');
  if (end == std::string::npos) return EPROTO;
  std::optional<ServiceReply> parsed = ParseServiceReply(std::string_view(answer).substr(0, end));
  if (!parsed) return EPROTO;
  *reply = *parsed;
  return 0;
}

// A service's sub-folder and what lies in it.
struct ServiceFolder {
  std::string path;

  std::string File(const char* name) const { return path + "/" + name; }
  std::string Socket() const { return File(kControlSocketFile); }
  bool Exists() const { return IsFolder(path); }
  bool Marked() const { return kavlen::Exists(File(kDeleteMarkFile)); }

  // True while the process recorded at its start has not ended.
  bool ProcessAlive() const {
    std::optional<std::string> text = ReadSmallFile(File(kProcessFile));
    if (!text) return false;
    std::istringstream fields(*text);
    long long pid = 0;
    std::uint64_t start = 0;
    if (!(fields >> pid >> start) || pid <= 1) return false;
    std::optional<ProcessInfo> info = ReadProcess(static_cast<pid_t>(pid));
    return info && !info->ended && info->start_ticks == start;
  }

  // The state the service reports, or what its process tells of it.
  ServiceStatus Probe() const {
    ServiceReply reply;
    if (Exchange(Socket(), ServiceRequest{}, &reply) == 0 && reply.error == kServiceOk)
      return reply.status;
    ServiceStatus status;
    status.type = kServiceOwnProcess;
    status.state = ProcessAlive() ? kServiceStartPending : kServiceStopped;
    return status;
  }

  bool Stopped() const { return Probe().state == kServiceStopped; }

  bool Remove() const {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    return !error;
  }
};

struct HandleEntry {
  bool manager = false;
  std::uint32_t access = 0;
  std::string root;
  std::string key;  // services only
};

class LinuxServiceManager : public ServiceManager {
 public:
  ServiceError OpenManager(std::uint32_t access, ServiceHandle* manager) override;
  ServiceError OpenService(ServiceHandle manager, std::string_view name, std::uint32_t access,
                           ServiceHandle* service) override;
  ServiceError CreateService(ServiceHandle manager, const ServiceDefinition& definition,
                             std::uint32_t access, ServiceHandle* service) override;
  ServiceError QueryStatus(ServiceHandle service, ServiceStatus* status) override;
  ServiceError Start(ServiceHandle service) override;
  ServiceError Control(ServiceHandle service, std::uint32_t code, ServiceStatus* status) override;
  ServiceError Delete(ServiceHandle service) override;
  ServiceError Close(ServiceHandle handle) override;

 private:
  ServiceHandle Add(HandleEntry entry) {
    std::lock_guard<std::mutex> hold(lock_);
    std::uint64_t id = next_++;
    handles_[id] = std::move(entry);
    return static_cast<ServiceHandle>(id);
  }
  std::optional<HandleEntry> Find(ServiceHandle handle, bool manager) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = handles_.find(static_cast<std::uint64_t>(handle));
    if (it == handles_.end() || it->second.manager != manager) return std::nullopt;
    return it->second;
  }
  static ServiceFolder FolderOf(const HandleEntry& entry) { return {entry.root + "/" + entry.key}; }
  // Removes a service marked for deletion once its process has ended.
  static void CollectIfGone(const ServiceFolder& folder) {
    if (folder.Exists() && folder.Marked() && folder.Stopped()) folder.Remove();
  }
  ServiceError Spawn(const ServiceFolder& folder, const std::string& executable);

  std::mutex lock_;
  std::map<std::uint64_t, HandleEntry> handles_;
  std::uint64_t next_ = 1;
};

ServiceError LinuxServiceManager::OpenManager(std::uint32_t access, ServiceHandle* manager) {
  *manager = ServiceHandle::kNone;
  std::string root = RegistryRoot();
  if (!IsCleanAbsolutePath(root)) return kErrorInvalidName;
  if (access & kManagerChangeRights) {
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
      return errno == ENOENT ? kErrorPathNotFound : kErrorAccessDenied;
    if (!IsFolder(root)) return kErrorPathNotFound;
    if (!CanChange(root)) return kErrorAccessDenied;
  }
  *manager = Add({true, access, root, {}});
  return kServiceOk;
}

ServiceError LinuxServiceManager::OpenService(ServiceHandle manager, std::string_view name,
                                              std::uint32_t access, ServiceHandle* service) {
  *service = ServiceHandle::kNone;
  std::optional<HandleEntry> scm = Find(manager, true);
  if (!scm) return kErrorInvalidHandle;
  if (!IsPlainServiceName(name)) return kErrorInvalidName;
  HandleEntry entry{false, access, scm->root, ServiceKey(name)};
  ServiceFolder folder = FolderOf(entry);
  if (CanChange(scm->root)) {
    RegistryLock hold(scm->root);
    CollectIfGone(folder);
  }
  if (!folder.Exists()) return kErrorServiceDoesNotExist;
  if ((access & kServiceChangeRights) && !CanChange(folder.path)) return kErrorAccessDenied;
  *service = Add(std::move(entry));
  return kServiceOk;
}

ServiceError LinuxServiceManager::CreateService(ServiceHandle manager,
                                                const ServiceDefinition& definition,
                                                std::uint32_t access, ServiceHandle* service) {
  *service = ServiceHandle::kNone;
  std::optional<HandleEntry> scm = Find(manager, true);
  if (!scm) return kErrorInvalidHandle;
  if (!(scm->access & kManagerCreateService)) return kErrorAccessDenied;
  if (ServiceError invalid = CheckServiceDefinition(definition)) return invalid;
  if (definition.executable.front() != '/') return kErrorInvalidParameter;

  HandleEntry entry{false, access, scm->root, ServiceKey(definition.name)};
  ServiceFolder folder = FolderOf(entry);
  RegistryLock hold(scm->root);
  CollectIfGone(folder);
  if (Exists(folder.path))
    return folder.Marked() ? kErrorServiceMarkedForDelete : kErrorServiceExists;

  // The sub-folder appears whole, definition included, or not at all.
  std::string pattern = scm->root + "/.new-XXXXXX";
  std::vector<char> temporary(pattern.begin(), pattern.end());
  temporary.push_back('\0');
  if (!mkdtemp(temporary.data())) return FromErrno(errno);
  std::string staging = temporary.data();
  chmod(staging.c_str(), 0755);
  if (!WriteFileAtomically(staging + "/" + kDefinitionFile, FormatServiceDefinition(definition)) ||
      rename(staging.c_str(), folder.path.c_str()) != 0) {
    int error = errno;
    ServiceFolder{staging}.Remove();
    return error == EEXIST || error == ENOTEMPTY ? kErrorServiceExists : FromErrno(error);
  }
  *service = Add(std::move(entry));
  return kServiceOk;
}

ServiceError LinuxServiceManager::QueryStatus(ServiceHandle service, ServiceStatus* status) {
  std::optional<HandleEntry> entry = Find(service, false);
  if (!entry) return kErrorInvalidHandle;
  if (!(entry->access & kServiceQueryStatus)) return kErrorAccessDenied;
  ServiceFolder folder = FolderOf(*entry);
  if (!folder.Exists()) return kErrorServiceDoesNotExist;
  *status = folder.Probe();
  return kServiceOk;
}

ServiceError LinuxServiceManager::Start(ServiceHandle service) {
  std::optional<HandleEntry> entry = Find(service, false);
  if (!entry) return kErrorInvalidHandle;
  if (!(entry->access & kServiceStart)) return kErrorAccessDenied;
  ServiceFolder folder = FolderOf(*entry);
  {
    RegistryLock hold(entry->root);
    if (!folder.Exists()) return kErrorServiceDoesNotExist;
    if (folder.Marked()) return kErrorServiceMarkedForDelete;
    std::optional<std::string> text = ReadSmallFile(folder.File(kDefinitionFile));
    std::optional<ServiceDefinition> definition =
        text ? ParseServiceDefinition(*text) : std::nullopt;
    if (!definition) return kErrorFileNotFound;
    if (definition->start_type == kStartDisabled) return kErrorServiceDisabled;
    if (!folder.Stopped()) return kErrorServiceAlreadyRunning;
    if (folder.Socket().size() >= sizeof(sockaddr_un{}.sun_path)) return kErrorFilenameTooLong;

    struct stat st {};
    if (stat(definition->executable.c_str(), &st) != 0) return FromErrno(errno);
    if (!S_ISREG(st.st_mode)) return kErrorBadExeFormat;
    if (faccessat(AT_FDCWD, definition->executable.c_str(), X_OK, AT_EACCESS) != 0)
      return kErrorAccessDenied;
    unlink(folder.Socket().c_str());
    if (ServiceError error = Spawn(folder, definition->executable)) return error;
  }

  // Started means the service answers; a process that ends before it ever did never came up.
  std::uint64_t deadline = MonotonicMs() + kStartAnswerMs;
  for (;;) {
    ServiceReply reply;
    if (Exchange(folder.Socket(), ServiceRequest{}, &reply) == 0) return kServiceOk;
    if (!folder.ProcessAlive() || MonotonicMs() >= deadline) return kErrorServiceRequestTimeout;
    SleepMs(kStartAnswerPollMs);
  }
}

// Runs the service's program detached from ours: in a session of its own, its parent gone
// (so nobody here has to reap it), none of our descriptors open, with standard output and
// error appended to its output file. The grandchild reports its id, and the errno of a
// failed exec, on a pipe that closes when the exec succeeds.
ServiceError LinuxServiceManager::Spawn(const ServiceFolder& folder,
                                        const std::string& executable) {
  std::string folder_setting = std::string(kServiceFolderVariable) + "=" + folder.path;
  std::vector<std::string> environment{folder_setting};
  std::string prefix = std::string(kServiceFolderVariable) + "=";
  for (char** item = environ; item && *item; ++item) {
    if (std::strncmp(*item, prefix.c_str(), prefix.size()) != 0) environment.emplace_back(*item);
  }
  std::vector<char*> envp;
  for (std::string& item : environment) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::string program = executable;
  char* argv[] = {program.data(), nullptr};

  UniqueFd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd output(open(folder.File(kServiceOutputFile).c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (null_in.get() < 0 || output.get() < 0) return FromErrno(errno);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return FromErrno(errno);

  pid_t child = fork();
  if (child < 0) {
    int error = errno;
    close(report[0]);
    close(report[1]);
    return FromErrno(error);
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    pid_t grandchild = fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        int message[2] = {'E', errno};
        (void)!write(report[1], message, sizeof message);
      }
      _exit(0);
    }
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    dup2(null_in.get(), 0);
    dup2(output.get(), 1);
    dup2(output.get(), 2);
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (chdir("/") != 0) {
    }
    int started[2] = {'P', static_cast<int>(getpid())};
    (void)!write(report[1], started, sizeof started);
    execve(argv[0], argv, envp.data());
    int failed[2] = {'E', errno};
    (void)!write(report[1], failed, sizeof failed);
    _exit(127);
  }

  close(report[1]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_t started = 0;
  int exec_error = 0;
  int message[2];
  for (;;) {
    ssize_t n = read(report[0], message, sizeof message);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof message)) break;
    if (message[0] == 'P') started = message[1];
    if (message[0] == 'E') exec_error = message[1];
  }
  close(report[0]);
  if (exec_error != 0) return FromErrno(exec_error);
  if (started <= 0) return kErrorServiceRequestTimeout;

  std::optional<ProcessInfo> info = ReadProcess(started);
  if (!info) return kErrorServiceRequestTimeout;
  WriteFileAtomically(folder.File(kProcessFile),
                      std::to_string(started) + " " + std::to_string(info->start_ticks) + "\n");
  return kServiceOk;
}

ServiceError LinuxServiceManager::Control(ServiceHandle service, std::uint32_t code,
                                          ServiceStatus* status) {
  std::optional<HandleEntry> entry = Find(service, false);
  if (!entry) return kErrorInvalidHandle;
  std::uint32_t needed = 0;
  if (code == kControlStop)
    needed = kServiceStop;
  else if (code == kControlPause || code == kControlContinue)
    needed = kServicePauseContinue;
  else if (code == kControlInterrogate)
    needed = kServiceInterrogate;
  else if (code >= kFirstUserControl && code <= kLastUserControl)
    needed = kServiceUserDefinedControl;
  else
    return kErrorInvalidParameter;
  if (!(entry->access & needed)) return kErrorAccessDenied;

  ServiceFolder folder = FolderOf(*entry);
  if (!folder.Exists()) return kErrorServiceDoesNotExist;
  ServiceRequest request;
  request.kind = ServiceRequest::Kind::kControl;
  request.code = code;
  ServiceReply reply;
  int error = Exchange(folder.Socket(), request, &reply);
  switch (error) {
    case 0:
      break;
    case ENOENT:
    case ECONNREFUSED:
      return folder.ProcessAlive() ? kErrorServiceCannotAcceptControl : kErrorServiceNotActive;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    default:
      return kErrorServiceRequestTimeout;
  }
  if (reply.error != kServiceOk) return reply.error;
  if (status) *status = reply.status;
  return kServiceOk;
}

ServiceError LinuxServiceManager::Delete(ServiceHandle service) {
  std::optional<HandleEntry> entry = Find(service, false);
  if (!entry) return kErrorInvalidHandle;
  if (!(entry->access & kServiceDelete)) return kErrorAccessDenied;
  ServiceFolder folder = FolderOf(*entry);
  RegistryLock hold(entry->root);
  if (!folder.Exists()) return kErrorServiceDoesNotExist;
  if (folder.Marked()) return kErrorServiceMarkedForDelete;
  if (folder.Stopped()) return folder.Remove() ? kServiceOk : kErrorAccessDenied;
  if (!WriteFileAtomically(folder.File(kDeleteMarkFile), "")) return kErrorAccessDenied;
  return kServiceOk;
}

ServiceError LinuxServiceManager::Close(ServiceHandle handle) {
  std::lock_guard<std::mutex> hold(lock_);
  return handles_.erase(static_cast<std::uint64_t>(handle)) ? kServiceOk : kErrorInvalidHandle;
}

}  // namespace

std::unique_ptr<ServiceManager> OpenPlatformServiceManager() {
  return std::make_unique<LinuxServiceManager>();
}

}  // namespace kavlen
