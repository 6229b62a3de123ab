// The service control manager behind the service manager port, for any text width. Handles
// are the manager's own SC_HANDLEs carried as numbers; errors are GetLastError's codes, which
// are the numbering the port speaks. The calls that take text come from `Calls`: the
// program's own manager speaks the 8-bit calls, the setup tool keeps to wide text throughout.
//
// `Calls` has, each returning the manager's handle or null with the error left for
// GetLastError (a text that cannot be converted fails with ERROR_INVALID_NAME or
// ERROR_INVALID_PARAMETER):
//   static SC_HANDLE OpenManager(DWORD access);
//   static SC_HANDLE OpenService(SC_HANDLE manager, std::string_view name, DWORD access);
//   static SC_HANDLE CreateService(SC_HANDLE manager, const ServiceDefinition& definition,
//                                  const std::string& command, DWORD access);
//   static BOOL Start(SC_HANDLE service);
//
// Include it after windows.h, with CreateService and OpenService taken back from its macros.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adapter/service_manager.h"

namespace kavlen {

// The command line the manager runs for `executable`. Quoted, a folder with spaces in it
// ("C:\Program Files\...") cannot make the manager start another program ("C:\Program.exe").
inline std::string ServiceCommandLine(const std::string& executable) {
  if (!executable.empty() && executable.front() == '"') return executable;
  return "\"" + executable + "\"";
}

template <class Calls>
class WindowsServiceManager : public ServiceManager {
 public:
  ServiceError OpenManager(std::uint32_t access, ServiceHandle* manager) override {
    return Result(Calls::OpenManager(access), manager);
  }

  ServiceError OpenService(ServiceHandle manager, std::string_view name, std::uint32_t access,
                           ServiceHandle* service) override {
    return Result(Calls::OpenService(Native(manager), name, access), service);
  }

  ServiceError CreateService(ServiceHandle manager, const ServiceDefinition& definition,
                             std::uint32_t access, ServiceHandle* service) override {
    return Result(Calls::CreateService(Native(manager), definition,
                                       ServiceCommandLine(definition.executable), access),
                  service);
  }

  ServiceError QueryStatus(ServiceHandle service, ServiceStatus* status) override {
    SERVICE_STATUS native{};
    if (!QueryServiceStatus(Native(service), &native)) return LastError();
    Convert(native, status);
    return kServiceOk;
  }

  ServiceError Start(ServiceHandle service) override {
    return Calls::Start(Native(service)) ? kServiceOk : LastError();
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

 private:
  static SC_HANDLE Native(ServiceHandle handle) {
    return reinterpret_cast<SC_HANDLE>(static_cast<std::uintptr_t>(handle));
  }

  static ServiceError LastError() {
    DWORD error = GetLastError();
    return error == 0 ? kErrorInvalidHandle : error;
  }

  static ServiceError Result(SC_HANDLE handle, ServiceHandle* out) {
    if (!handle) return LastError();
    *out = static_cast<ServiceHandle>(reinterpret_cast<std::uintptr_t>(handle));
    return kServiceOk;
  }

  static void Convert(const SERVICE_STATUS& in, ServiceStatus* out) {
    if (!out) return;
    out->type = in.dwServiceType;
    out->state = in.dwCurrentState;
    out->controls_accepted = in.dwControlsAccepted;
    out->exit_code = in.dwWin32ExitCode;
  }
};

}  // namespace kavlen
