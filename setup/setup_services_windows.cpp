// The service control manager for the setup tool, in UTF-16 calls. The program's own manager
// speaks the 8-bit calls; the tool keeps to wide text throughout.
//
// The executable of a created service is the command line the manager runs. A path with
// blanks in it is quoted, so that no program earlier on that path ("C:\Program.exe") can be
// started in its place.
#include "setup/wide_windows.h"

#include <cstdint>

#include "adapter/service_manager.h"
#include "setup/setup_tool.h"

namespace kavlen {
namespace {

SC_HANDLE Native(ServiceHandle handle) {
  return reinterpret_cast<SC_HANDLE>(static_cast<std::uintptr_t>(handle));
}

ServiceHandle Port(SC_HANDLE handle) {
  return static_cast<ServiceHandle>(reinterpret_cast<std::uintptr_t>(handle));
}

ServiceError LastError() {
  DWORD error = GetLastError();
  return error ? error : ERROR_INVALID_FUNCTION;
}

void Copy(const SERVICE_STATUS& native, ServiceStatus* status) {
  status->type = native.dwServiceType;
  status->state = native.dwCurrentState;
  status->controls_accepted = native.dwControlsAccepted;
  status->exit_code = native.dwWin32ExitCode;
}

class WideServiceManager : public ServiceManager {
 public:
  ServiceError OpenManager(std::uint32_t access, ServiceHandle* manager) override {
    SC_HANDLE handle = OpenSCManagerW(nullptr, nullptr, access);
    *manager = Port(handle);
    return handle ? kServiceOk : LastError();
  }

  ServiceError OpenService(ServiceHandle manager, std::string_view name, std::uint32_t access,
                           ServiceHandle* service) override {
    *service = ServiceHandle::kNone;
    std::optional<std::wstring> wide = Widen(name);
    if (!wide) return ERROR_INVALID_NAME;
    SC_HANDLE handle = OpenServiceW(Native(manager), wide->c_str(), access);
    *service = Port(handle);
    return handle ? kServiceOk : LastError();
  }

  ServiceError CreateService(ServiceHandle manager, const ServiceDefinition& definition,
                             std::uint32_t access, ServiceHandle* service) override {
    *service = ServiceHandle::kNone;
    std::optional<std::wstring> name = Widen(definition.name);
    std::optional<std::wstring> display = Widen(definition.display_name);
    std::optional<std::wstring> executable = Widen(definition.executable);
    std::optional<std::wstring> account = Widen(definition.account);
    std::optional<std::wstring> password = Widen(definition.password);
    if (!name || !display || !executable || !account || !password) return ERROR_INVALID_PARAMETER;
    std::wstring command = *executable;
    if (command.find(L' ') != std::wstring::npos && command.front() != L'"')
      command = L"\"" + command + L"\"";
    SC_HANDLE handle = CreateServiceW(
        Native(manager), name->c_str(), display->c_str(), access, definition.type,
        definition.start_type, definition.error_control, command.c_str(), nullptr, nullptr, nullptr,
        account->empty() ? nullptr : account->c_str(), password->c_str());
    *service = Port(handle);
    return handle ? kServiceOk : LastError();
  }

  ServiceError QueryStatus(ServiceHandle service, ServiceStatus* status) override {
    SERVICE_STATUS native{};
    if (!QueryServiceStatus(Native(service), &native)) return LastError();
    Copy(native, status);
    return kServiceOk;
  }

  ServiceError Start(ServiceHandle service) override {
    return StartServiceW(Native(service), 0, nullptr) ? kServiceOk : LastError();
  }

  ServiceError Control(ServiceHandle service, std::uint32_t code, ServiceStatus* status) override {
    SERVICE_STATUS native{};
    if (!ControlService(Native(service), code, &native)) return LastError();
    if (status) Copy(native, status);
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

std::unique_ptr<ServiceManager> OpenSetupServiceManager() {
  return std::make_unique<WideServiceManager>();
}

}  // namespace kavlen
