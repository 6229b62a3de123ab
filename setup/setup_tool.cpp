#include "setup/setup_tool.h"

#include <set>

namespace kavlen {
namespace {

// The run's way of telling the user, remembering whether anything failed.
class Reporter {
 public:
  explicit Reporter(SetupPort& port) : port_(port) {}
  void Fail(std::string_view text, std::string_view caption, bool error_icon = false) {
    failed_ = true;
    port_.ShowMessage(text, caption, error_icon);
  }
  // A failure the steps show no message for, which the exit code still tells.
  void MarkFailed() { failed_ = true; }
  bool failed() const { return failed_; }

 private:
  SetupPort& port_;
  bool failed_ = false;
};

// Closes a service manager handle when the step that opened it is over.
class Handle {
 public:
  Handle(ServiceManager& services) : services_(services) {}
  ~Handle() {
    if (handle_ != ServiceHandle::kNone) services_.Close(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ServiceHandle* out() { return &handle_; }
  ServiceHandle get() const { return handle_; }

 private:
  ServiceManager& services_;
  ServiceHandle handle_ = ServiceHandle::kNone;
};

// Sends the stop control and gives the service a bounded time to stop, so that a deletion
// after it removes the service instead of only marking it.
void StopAndWait(ServiceManager& services, ServiceHandle service, SetupPort& port) {
  services.Control(service, kControlStop, nullptr);
  for (int poll = 0; poll < kStopPolls; ++poll) {
    ServiceStatus status;
    // A service that cannot be asked any more is gone or stopped as far as we can tell.
    if (services.QueryStatus(service, &status) != kServiceOk || status.state == kServiceStopped)
      return;
    port.Sleep(kStopPollMs);
  }
}

bool OpenManager(ServiceManager& services, Handle& manager, Reporter& report) {
  if (services.OpenManager(kManagerAllAccess, manager.out()) == kServiceOk) return true;
  report.Fail(kTextScmFailed, kCaptionSetupServiceError);
  return false;
}

void StopHostService(ServiceManager& services, Reporter& report) {
  Handle manager(services);
  if (!OpenManager(services, manager, report)) return;
  Handle service(services);
  if (services.OpenService(manager.get(), kSetupHostServiceName, kServiceAllAccess,
                           service.out()) != kServiceOk)
    return;
  services.Control(service.get(), kControlStop, nullptr);
}

void DeleteHostService(ServiceManager& services, SetupPort& port, Reporter& report) {
  Handle manager(services);
  if (!OpenManager(services, manager, report)) return;
  Handle service(services);
  if (services.OpenService(manager.get(), kSetupHostServiceName, kServiceAllAccess,
                           service.out()) != kServiceOk)
    return;
  StopAndWait(services, service.get(), port);
  if (services.Delete(service.get()) != kServiceOk)
    report.Fail(kTextServiceNotDeleted, kCaptionSetupServiceError);
}

void CreateAndStartHostService(ServiceManager& services, SetupPort& port, Reporter& report) {
  Handle manager(services);
  if (!OpenManager(services, manager, report)) return;

  {
    Handle old(services);
    if (services.OpenService(manager.get(), kSetupObsoleteServiceName, kServiceAllAccess,
                             old.out()) == kServiceOk) {
      StopAndWait(services, old.get(), port);
      ServiceError error = services.Delete(old.get());
      // Already marked for deletion: someone removed it before us, and it goes when it stops.
      if (error != kServiceOk && error != kErrorServiceMarkedForDelete)
        report.Fail(kTextObsoleteNotDeleted, kCaptionSetupServiceError);
    }
  }

  SetupFileNames names = port.FileNames();
  std::string executable = ReplaceFileName(port.ToolPath(), names.tool, names.host_service);
  if (executable.empty()) {
    report.Fail(kTextNoServiceFile, kCaptionSetupServiceError);
    return;
  }

  ServiceDefinition definition;
  definition.name = kSetupHostServiceName;
  definition.display_name = kSetupHostServiceName;
  definition.type = kServiceOwnProcess;
  definition.start_type = kStartAutomatic;
  definition.error_control = kErrorControlNormal;
  definition.executable = executable;
  Handle service(services);
  if (services.CreateService(manager.get(), definition, kServiceAllAccess, service.out()) !=
      kServiceOk) {
    report.Fail(kTextCreateServiceFailed, kCaptionSetupServiceError);
    return;
  }
  // Started, not waited for: the service comes up on its own time.
  if (services.Start(service.get()) != kServiceOk)
    report.Fail(kTextStartServiceFailed, kCaptionSetupServiceError);
}

// Removes every adapter with the hardware identifier. One that fails to go is tried again a
// bounded number of times, and the loop is bounded even for a platform that keeps finding
// adapters it reports removed. False when an adapter may be left.
bool RemoveAdapters(SetupPort& port) {
  int failures = 0;
  for (int round = 0; round < 64 && failures < kAdapterRemovalAttempts; ++round) {
    if (!port.FindAdapter(kAdapterHardwareId)) return true;
    if (!port.RemoveFoundAdapter()) ++failures;
  }
  return false;
}

// Removes at most one stored setup information file that mentions the hardware identifier,
// and says whether it did. A file tried once is not tried again: one that could not be removed
// would otherwise be found on every scan.
bool RemoveOneSetupInformation(SetupPort& port, std::set<std::string>& tried) {
  for (const std::string& path : port.StoredSetupInformationFiles()) {
    if (tried.count(path)) continue;
    std::optional<std::string> head = port.ReadHead(path, kSetupInformationHeadBytes);
    if (!head || !MentionsAdapter(*head)) continue;
    tried.insert(path);
    port.UninstallSetupInformation(path);
    port.RemoveFile(path);
    std::string companion = CompanionOf(path);
    if (!companion.empty()) port.RemoveFile(companion);
    return true;
  }
  return false;
}

// Steps 2 to 10 on the network configuration, then the cleanup. `inf` is the setup
// information file beside the tool.
void ChangeConfiguration(SetupCommand command, const std::string& inf, SetupPort& port,
                         ServiceManager& services, Reporter& report) {
  bool runtime = false;
  bool configuration = false;
  bool lock = false;
  [&] {
    runtime = port.StartComponentRuntime();
    if (!runtime) return report.Fail(kTextComFailed, kCaptionSetupError, true);
    if (!port.InitializeSecurity())
      return report.Fail(kTextSecurityFailed, kCaptionSetupError, true);
    configuration = port.CreateConfiguration();
    if (!configuration) return report.Fail(kTextObjectFailed, kCaptionSetupError);
    lock = port.QueryWriteLock();
    if (!lock) return report.Fail(kTextLockObjectFailed, kCaptionSetupError);
    std::string holder;
    if (!port.AcquireWriteLock(kWriteLockTimeoutMs, kWriteLockClient, &holder))
      return report.Fail(holder, kCaptionSetupError);
    if (!port.InitializeConfiguration())
      return report.Fail(kTextInitializeFailed, kCaptionSetupError);
    if (!port.QueryAdapterClass()) return report.Fail(kTextClassFailed, kCaptionSetupError);

    if (port.QueryClassSetup()) {
      if (!RemoveAdapters(port)) report.MarkFailed();
      std::set<std::string> tried;
      while (RemoveOneSetupInformation(port, tried)) {
      }
      DeleteHostService(services, port, report);
      if (command != SetupCommand::kUninstall) {
        if (!port.PreinstallDriver(inf))
          report.Fail(kTextPreinstallFailed, kCaptionSetupError, true);
        else if (!port.InstallAdapter(kAdapterHardwareId))
          report.Fail(kTextInstallFailed, kCaptionSetupError, true);
        CreateAndStartHostService(services, port, report);
      }
      port.ReleaseClassSetup();
    }
    port.ReleaseAdapterClass();
    // Applied even when the installation failed: a completed removal holds.
    if (!port.ApplyChanges()) report.Fail(kTextApplyFailed, kCaptionSetupError);
  }();
  if (configuration) port.CloseConfiguration();
  if (lock) port.CloseWriteLock();
  if (runtime) port.StopComponentRuntime();
}

}  // namespace

SetupCommand ParseSetupCommand(std::string_view command_line) {
  if (command_line == kStopServiceWord) return SetupCommand::kStopService;
  if (command_line == kUninstallWord) return SetupCommand::kUninstall;
  return SetupCommand::kReinstall;
}

std::string ReplaceFileName(std::string_view path, std::string_view from, std::string_view to) {
  if (from.empty()) return {};
  std::size_t separator = path.find_last_of("/\\");
  std::size_t file_start = separator == std::string_view::npos ? 0 : separator + 1;
  std::size_t at = path.find(from, file_start);
  if (at == std::string_view::npos) return {};
  std::string result(path.substr(0, at));
  result += to;
  return result;
}

bool MentionsAdapter(std::string_view head) {
  return head.find(kAdapterHardwareId) != std::string_view::npos;
}

std::string CompanionOf(std::string_view path) {
  constexpr std::string_view kEnding = ".inf";
  if (path.size() < kEnding.size()) return {};
  std::string_view ending = path.substr(path.size() - kEnding.size());
  for (std::size_t i = 0; i < kEnding.size(); ++i) {
    char c = ending[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kEnding[i]) return {};
  }
  std::string companion(path.substr(0, path.size() - kEnding.size()));
  companion += ".pnf";
  return companion;
}

int RunSetup(std::string_view command_line, SetupPort& port, ServiceManager& services) {
  SetupCommand command = ParseSetupCommand(command_line);
  Reporter report(port);
  if (command == SetupCommand::kStopService) {
    StopHostService(services, report);
    return report.failed() ? kSetupExitFailed : kSetupExitOk;
  }

  SetupFileNames names = port.FileNames();
  std::string inf = ReplaceFileName(port.ToolPath(), names.tool, names.setup_information);
  if (inf.empty()) {
    port.ShowMessage(kTextNoRequiredFile, kCaptionSetupError, true);
    return kSetupExitNoToolFile;
  }
  ChangeConfiguration(command, inf, port, services, report);
  return report.failed() ? kSetupExitFailed : kSetupExitOk;
}

}  // namespace kavlen
