// The service manager on Windows: the service control manager itself. Handles are the
// manager's own SC_HANDLEs carried as numbers; errors are GetLastError's codes, which are the
// numbering the port speaks.
#include <windows.h>

#include <string>

// The port's methods share their names with the manager's calls, which windows.h turns into
// macros; the 8-bit calls are named in full below.
#undef OpenService
#undef CreateService

#include "adapter/host_service.h"
#include "adapter/service_manager.h"

namespace kavlen {

ProgramFileNames PlatformProgramFileNames() {
  return {"Kavlen.exe", "KBService.exe"};
}

namespace {

SC_HANDLE Native(ServiceHandle handle) {
  return reinterpret_cast<SC_HANDLE>(static_cast<std::uintptr_t>(handle));
}

ServiceHandle Wrap(SC_HANDLE handle) {
  return static_cast<ServiceHandle>(reinterpret_cast<std::uintptr_t>(handle));
}

ServiceError LastError() {
  DWORD error = GetLastError();
  return error == 0 ? kErrorInvalidHandle : error;
}

void Convert(const SERVICE_STATUS& in, ServiceStatus* out) {
  if (!out) return;
  out->type = in.dwServiceType;
  out->state = in.dwCurrentState;
  out->controls_accepted = in.dwControlsAccepted;
  out->exit_code = in.dwWin32ExitCode;
}

class WindowsServiceManager : public ServiceManager {
 public:
  ServiceError OpenManager(std::uint32_t access, ServiceHandle* manager) override {
    SC_HANDLE h = OpenSCManagerA(nullptr, nullptr, access);
    if (!h) return LastError();
    *manager = Wrap(h);
    return kServiceOk;
  }

  ServiceError OpenService(ServiceHandle manager, std::string_view name, std::uint32_t access,
                           ServiceHandle* service) override {
    std::string text(name);
    SC_HANDLE h = OpenServiceA(Native(manager), text.c_str(), access);
    if (!h) return LastError();
    *service = Wrap(h);
    return kServiceOk;
  }

  ServiceError CreateService(ServiceHandle manager, const ServiceDefinition& d,
                             std::uint32_t access, ServiceHandle* service) override {
    // The manager reads the path as a command line: quoted, a folder with spaces in it
    // cannot make it start another program.
    std::string command = "\"" + d.executable + "\"";
    SC_HANDLE h = CreateServiceA(Native(manager), d.name.c_str(), d.display_name.c_str(), access,
                                 d.type, d.start_type, d.error_control, command.c_str(), nullptr,
                                 nullptr, nullptr, d.account.empty() ? nullptr : d.account.c_str(),
                                 d.account.empty() ? nullptr : d.password.c_str());
    if (!h) return LastError();
    *service = Wrap(h);
    return kServiceOk;
  }

  ServiceError QueryStatus(ServiceHandle service, ServiceStatus* status) override {
    SERVICE_STATUS native{};
    if (!QueryServiceStatus(Native(service), &native)) return LastError();
    Convert(native, status);
    return kServiceOk;
  }

  ServiceError Start(ServiceHandle service) override {
    return StartServiceA(Native(service), 0, nullptr) ? kServiceOk : LastError();
  }

  ServiceError Control(ServiceHandle service, std::uint32_t code, ServiceStatus* status) override {
    SERVICE_STATUS native{};
    if (!ControlService(Native(service), code, &native)) return LastError();
    Convert(native, status);
    return kServiceOk;
  }

  ServiceError Delete(ServiceHandle service) override {
    return DeleteService(Native(service)) ? kServiceOk : LastError();
  }

  ServiceError Close(ServiceHandle handle) override {
    return CloseServiceHandle(Native(handle)) ? kServiceOk : LastError();
  }
};

}  // namespace

std::unique_ptr<ServiceManager> OpenPlatformServiceManager() {
  return std::make_unique<WindowsServiceManager>();
}

}  // namespace kavlen
