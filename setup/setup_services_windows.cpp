// The service control manager for the setup tool, in UTF-16 calls: the tool keeps to wide
// text throughout, where the program's own manager speaks the 8-bit calls.
#include "setup/wide_windows.h"

#include "adapter/service_manager.h"
#include "adapter/service_manager_windows.h"
#include "setup/setup_tool.h"

namespace kavlen {
namespace {

// Gives a conversion failure the form of a failed system call: a null handle with the reason in
// GetLastError.
SC_HANDLE Failed(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// The set of static calls that WindowsServiceManager is instantiated with; each one converts its
// text and passes it to the wide function.
struct WideCalls {
  static SC_HANDLE OpenManager(DWORD access) { return OpenSCManagerW(nullptr, nullptr, access); }

  static SC_HANDLE OpenService(SC_HANDLE manager, std::string_view name, DWORD access) {
    std::optional<std::wstring> wide = Widen(name);
    if (!wide) return Failed(ERROR_INVALID_NAME);
    return OpenServiceW(manager, wide->c_str(), access);
  }

  static SC_HANDLE CreateService(SC_HANDLE manager, const ServiceDefinition& d,
                                 const std::string& command, DWORD access) {
    // The converted strings live in these locals because CreateServiceW gets bare pointers into
    // them. One failed conversion rejects the whole definition before the manager is asked.
    std::optional<std::wstring> name = Widen(d.name);
    std::optional<std::wstring> display = Widen(d.display_name);
    std::optional<std::wstring> line = Widen(command);
    std::optional<std::wstring> account = Widen(d.account);
    std::optional<std::wstring> password = Widen(d.password);
    if (!name || !display || !line || !account || !password) return Failed(ERROR_INVALID_PARAMETER);
    // An empty account is passed as null, which means LocalSystem, and the password is then left
    // out as well. The three nulls before it are load-order group, tag and dependencies, none of
    // which is set.
    return CreateServiceW(manager, name->c_str(), display->c_str(), access, d.type, d.start_type,
                          d.error_control, line->c_str(), nullptr, nullptr, nullptr,
                          account->empty() ? nullptr : account->c_str(),
                          account->empty() ? nullptr : password->c_str());
  }

  static BOOL Start(SC_HANDLE service) { return StartServiceW(service, 0, nullptr); }
};

}  // namespace

std::unique_ptr<ServiceManager> OpenSetupServiceManager() {
  return std::make_unique<WindowsServiceManager<WideCalls>>();
}

}  // namespace kavlen
