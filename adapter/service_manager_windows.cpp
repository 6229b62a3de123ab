// The program's service manager on Windows: the service control manager in its 8-bit calls.
#include <windows.h>

#include <string>

// The port's methods share their names with the manager's calls, which windows.h turns into
// macros; the 8-bit calls are named in full below.
#undef OpenService
#undef CreateService

#include "adapter/host_service.h"
#include "adapter/service_manager.h"
#include "adapter/service_manager_windows.h"

namespace kavlen {

ProgramFileNames PlatformProgramFileNames() {
  return {"Kavlen.exe", "KBService.exe"};
}

namespace {

struct NarrowCalls {
  static SC_HANDLE OpenManager(DWORD access) { return OpenSCManagerA(nullptr, nullptr, access); }

  static SC_HANDLE OpenService(SC_HANDLE manager, std::string_view name, DWORD access) {
    std::string text(name);
    return OpenServiceA(manager, text.c_str(), access);
  }

  static SC_HANDLE CreateService(SC_HANDLE manager, const ServiceDefinition& d,
                                 const std::string& command, DWORD access) {
    return CreateServiceA(manager, d.name.c_str(), d.display_name.c_str(), access, d.type,
                          d.start_type, d.error_control, command.c_str(), nullptr, nullptr, nullptr,
                          d.account.empty() ? nullptr : d.account.c_str(),
                          d.account.empty() ? nullptr : d.password.c_str());
  }

  static BOOL Start(SC_HANDLE service) { return StartServiceA(service, 0, nullptr); }
};

}  // namespace

std::unique_ptr<ServiceManager> OpenPlatformServiceManager() {
  return std::make_unique<WindowsServiceManager<NarrowCalls>>();
}

}  // namespace kavlen
