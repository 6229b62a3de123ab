#include "adapter/host_service.h"

#include <memory>
#include <mutex>
#include <sstream>

#include "base/event.h"
#include "base/platform.h"
#include "process/ui.h"

namespace kavlen {
namespace {

// The platform's manager, opened on first use and kept for the run: the program calls in at
// start-up and again at exit.
ServiceManager* PlatformServices() {
  static std::once_flag once;
  static std::unique_ptr<ServiceManager> services;
  std::call_once(once, [] { services = OpenPlatformServiceManager(); });
  return services.get();
}

// Closes a handle when the step that opened it is over, whichever way it ends.
class HandleCloser {
 public:
  HandleCloser(ServiceManager& services, ServiceHandle handle)
      : services_(services), handle_(handle) {}
  ~HandleCloser() { Close(); }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  void Close() {
    if (handle_ != ServiceHandle::kNone) services_.Close(handle_);
    handle_ = ServiceHandle::kNone;
  }

 private:
  ServiceManager& services_;
  ServiceHandle handle_;
};

std::string WithCode(const char* text, ServiceError code) {
  std::ostringstream message;
  message << text << code << kTextCodeTail;
  return message.str();
}

void Pause(const HostServiceSetup& setup, std::uint32_t ms) {
  if (setup.sleep)
    setup.sleep(ms);
  else
    SleepMs(ms);
}

ProgramFileNames NamesOf(const HostServiceSetup& setup) {
  if (setup.file_names.program.empty() || setup.file_names.host_service.empty())
    return PlatformProgramFileNames();
  return setup.file_names;
}

bool IsRunning(ServiceManager& services, ServiceHandle service) {
  // A failed query leaves the state unknown, which counts as not running.
  ServiceStatus status;
  return services.QueryStatus(service, &status) == kServiceOk && status.state == kServiceRunning;
}

// The host service's handle, created when it cannot be opened. Nothing when it could be
// neither opened nor created; `path_missing` tells the caller to stop there.
ServiceHandle OpenOrCreate(ServiceManager& services, ServiceHandle manager,
                           const HostServiceSetup& setup, bool* path_missing) {
  ServiceHandle service = ServiceHandle::kNone;
  if (services.OpenService(manager, kHostServiceName, kHostServiceAccess, &service) == kServiceOk)
    return service;

  ShowStatus(kTextCreatingService);
  std::string program = setup.program_path ? setup.program_path() : ProgramPath();
  std::string executable = HostServicePath(program, NamesOf(setup));
  if (executable.empty()) {
    ShowMessageBox(kTextNoServicePath, kCaptionServiceError);
    *path_missing = true;
    return ServiceHandle::kNone;
  }

  ServiceDefinition definition;
  definition.name = kHostServiceName;
  definition.display_name = kHostServiceName;
  definition.type = kServiceOwnProcess;
  definition.start_type = kStartAutomatic;
  definition.error_control = kErrorControlNormal;
  definition.executable = executable;
  service = ServiceHandle::kNone;
  ServiceError error = services.CreateService(manager, definition, kHostServiceAccess, &service);
  if (error != kServiceOk) {
    ShowMessageBox(WithCode(kTextCreateFailed, error), kCaptionServiceError);
    return ServiceHandle::kNone;
  }
  return service;
}

// Starts the service unless it runs, and gives it a bounded time to come up.
void EnsureRunning(ServiceManager& services, ServiceHandle service, const HostServiceSetup& setup) {
  if (IsRunning(services, service)) return;

  ShowStatus(kTextStartingService);
  ServiceError error = services.Start(service);
  if (error != kServiceOk) {
    ShowMessageBox(WithCode(kTextStartFailed, error), kCaptionServiceError);
    return;
  }
  for (int poll = 0; poll < kStartPolls; ++poll) {
    if (IsRunning(services, service)) return;
    Pause(setup, kStartPollMs);
  }
  ShowMessageBox(kTextStartTimedOut, kCaptionServiceError);
}

void RemoveObsoleteService(ServiceManager& services, ServiceHandle manager) {
  ServiceHandle old = ServiceHandle::kNone;
  if (services.OpenService(manager, kObsoleteServiceName, kServiceAllAccess, &old) != kServiceOk)
    return;
  HandleCloser close_old(services, old);
  ShowStatus(kTextRemovingOldService);
  services.Control(old, kControlStop, nullptr);
  ServiceError error = services.Delete(old);
  // Already marked for deletion means someone removed it before us: it goes when it stops.
  if (error != kServiceOk && error != kErrorServiceMarkedForDelete)
    ShowMessageBox(kTextOldServiceNotDeleted, kCaptionOldServiceError);
}

}  // namespace

std::string HostServicePath(std::string_view program_path, const ProgramFileNames& names) {
  if (names.program.empty()) return {};
  std::size_t separator = program_path.find_last_of("/\\");
  std::size_t file_start = separator == std::string_view::npos ? 0 : separator + 1;
  std::size_t at = program_path.find(names.program, file_start);
  if (at == std::string_view::npos) return {};
  std::string path(program_path.substr(0, at));
  path += names.host_service;
  return path;
}

void InstallHostService(const HostServiceSetup& setup) {
  ServiceManager* services = setup.services ? setup.services : PlatformServices();
  ShowStatus(kTextLookingForService);
  if (!services) return;
  ServiceHandle manager = ServiceHandle::kNone;
  // Without the right to change services (no administrator rights) there is nothing to do
  // here, and nothing worth telling the user.
  if (services->OpenManager(kManagerAllAccess, &manager) != kServiceOk) return;
  HandleCloser close_manager(*services, manager);

  bool path_missing = false;
  ServiceHandle service = OpenOrCreate(*services, manager, setup, &path_missing);
  if (path_missing) return;
  if (service != ServiceHandle::kNone) {
    HandleCloser close_service(*services, service);
    EnsureRunning(*services, service, setup);
  }
  RemoveObsoleteService(*services, manager);
}

void InstallHostService() {
  InstallHostService(HostServiceSetup{});
}

void SendHostServiceControl(const HostServiceSetup& setup, std::uint32_t code) {
  ServiceManager* services = setup.services ? setup.services : PlatformServices();
  if (!services) return;
  ServiceHandle manager = ServiceHandle::kNone;
  if (services->OpenManager(kManagerConnect, &manager) != kServiceOk) return;
  HandleCloser close_manager(*services, manager);
  ServiceHandle service = ServiceHandle::kNone;
  if (services->OpenService(manager, kHostServiceName, kServiceUserDefinedControl, &service) !=
      kServiceOk)
    return;
  HandleCloser close_service(*services, service);
  services->Control(service, code, nullptr);
}

void SendHostServiceControl(std::uint32_t code) {
  SendHostServiceControl(HostServiceSetup{}, code);
}

}  // namespace kavlen
