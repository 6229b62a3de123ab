// The setup tool on Windows: the network configuration objects over COM, the setup API for
// the driver package's setup information file, and message boxes, every call in UTF-16.
//
// The objects are named by their identifiers here, so the tool does not depend on a library
// to supply them. The configuration object, its lock, the adapter class and its class-setup
// interface are held from their opening step to their closing step; a found adapter from
// FindAdapter to RemoveFoundAdapter.
#include "setup/wide_windows.h"

#include <netcfgx.h>
#include <objbase.h>
#include <setupapi.h>

#include <vector>

#include "setup/setup_tool.h"

namespace kavlen {
namespace {

// These six identifiers must match the system's own bit for bit: a wrong digit still builds, and
// fails only when the object or interface is asked for.
constexpr CLSID kNetworkConfigurationClass = {
    0x5B035261, 0x40F9, 0x11D1, {0xAA, 0xEC, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
constexpr IID kNetworkConfigurationInterface = {
    0xC0E8AE93, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
constexpr IID kLockInterface = {
    0xC0E8AE9F, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
// The device setup class for network adapters, not a COM interface: it tells QueryNetCfgClass
// which kind of component the returned class object manages.
constexpr GUID kNetworkAdapterClass = {
    0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr IID kClassInterface = {
    0xC0E8AE97, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
constexpr IID kClassSetupInterface = {
    0xC0E8AE9D, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};

// Takes the pointer by reference and clears it, so releasing twice does nothing and a closing step
// may follow an opening step that failed.
template <typename T>
void Release(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

class WindowsSetupPort : public SetupPort {
 public:
  // After CloseConfiguration these pointers are already null. That matters because the port
  // outlives StopComponentRuntime, and a COM object must not be released once the runtime is down.
  ~WindowsSetupPort() override {
    Release(found_);
    Release(class_setup_);
    Release(adapter_class_);
  }

  std::string ToolPath() override {
    wchar_t path[MAX_PATH];
    // A path that does not fit returns MAX_PATH itself. The empty result then makes
    // ReplaceFileName fail, and RunSetup stops with kSetupExitNoToolFile before it changes
    // anything.
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A path cut short by the buffer is not the tool's path.
    if (length == 0 || length >= MAX_PATH) return {};
    return Narrow(std::wstring_view(path, length)).value_or(std::string());
  }

  SetupFileNames FileNames() override { return {"AdapterSetup.exe", "vepna.inf", "KBService.exe"}; }

  void ShowMessage(std::string_view text, std::string_view caption, bool error_icon) override {
    // Blocks until the user closes the box. Most failures are reported in the middle of
    // ChangeConfiguration, so the write lock can stay held that long.
    MessageBoxW(nullptr, WideText(text).c_str(), WideText(caption).c_str(),
                MB_OK | (error_icon ? MB_ICONERROR : 0));
  }

  // The leading :: picks the system call; without it this method would call itself.
  void Sleep(std::uint32_t ms) override { ::Sleep(ms); }

  bool StartComponentRuntime() override {
    // S_FALSE, for a thread already initialized, counts as success and also needs its
    // CoUninitialize, so StopComponentRuntime must follow every true result.
    return SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  }

  bool InitializeSecurity() override {
    // COM accepts this once per process and before any interface is marshalled, so it has to run
    // between StartComponentRuntime and CreateConfiguration. The impersonation level lets the COM
    // servers act with the caller's rights.
    return SUCCEEDED(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                          RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE,
                                          nullptr));
  }

  bool CreateConfiguration() override {
    return SUCCEEDED(CoCreateInstance(kNetworkConfigurationClass, nullptr, CLSCTX_SERVER,
                                      kNetworkConfigurationInterface,
                                      reinterpret_cast<void**>(&configuration_)));
  }

  bool QueryWriteLock() override {
    // The lock interface carries its own reference, which is why CloseWriteLock can still use it
    // after CloseConfiguration has released the configuration object.
    return SUCCEEDED(
        configuration_->QueryInterface(kLockInterface, reinterpret_cast<void**>(&lock_)));
  }

  bool AcquireWriteLock(std::uint32_t timeout_ms, std::string_view client,
                        std::string* holder) override {
    LPWSTR holder_text = nullptr;
    // Waits up to timeout_ms. If another client keeps the lock, COM allocates its description,
    // which is copied to *holder and must be freed with CoTaskMemFree.
    HRESULT result = lock_->AcquireWriteLock(timeout_ms, WideText(client).c_str(), &holder_text);
    if (holder_text) {
      *holder = Narrow(holder_text, false).value_or(std::string());
      CoTaskMemFree(holder_text);
    }
    // S_FALSE: another client holds the lock.
    return result == S_OK;
  }

  bool InitializeConfiguration() override {
    // Must come after AcquireWriteLock: a configuration initialized without the write lock cannot
    // be changed. The result is kept so that CloseConfiguration uninitializes only what was
    // initialized.
    initialized_ = SUCCEEDED(configuration_->Initialize(nullptr));
    return initialized_;
  }

  bool QueryAdapterClass() override {
    return SUCCEEDED(configuration_->QueryNetCfgClass(&kNetworkAdapterClass, kClassInterface,
                                                      reinterpret_cast<void**>(&adapter_class_)));
  }

  bool QueryClassSetup() override {
    return SUCCEEDED(adapter_class_->QueryInterface(kClassSetupInterface,
                                                    reinterpret_cast<void**>(&class_setup_)));
  }

  bool FindAdapter(std::string_view hardware_id) override {
    Release(found_);
    HRESULT result = configuration_->FindComponent(WideText(hardware_id).c_str(), &found_);
    // FindComponent answers S_FALSE when nothing matches, which SUCCEEDED would accept, so the
    // comparison is with S_OK.
    if (result != S_OK) Release(found_);
    return found_ != nullptr;
  }

  bool RemoveFoundAdapter() override {
    OBO_TOKEN token = OnBehalfOfUser();
    // The references still held on the adapter are of no use here.
    HRESULT result = class_setup_->DeInstall(found_, &token, nullptr);
    // Dropped even when the removal failed, so each new attempt needs a fresh FindAdapter, as the
    // loop in RemoveAdapters does.
    Release(found_);
    return SUCCEEDED(result);
  }

  bool InstallAdapter(std::string_view hardware_id) override {
    OBO_TOKEN token = OnBehalfOfUser();
    INetCfgComponent* component = nullptr;
    HRESULT result = class_setup_->Install(WideText(hardware_id).c_str(), &token, 0, 0, nullptr,
                                           nullptr, &component);
    // Install hands back a reference to the new component, which is not needed; after a failure
    // the pointer is null and this does nothing.
    Release(component);
    return SUCCEEDED(result);
  }

  std::vector<std::string> StoredSetupInformationFiles() override {
    std::vector<std::string> paths;
    std::wstring folder = InfFolder();
    if (folder.empty()) return paths;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"oem*.inf").c_str(), &found);
    // No matching file ends here too, and gives an empty list just as a failed search does.
    if (search == INVALID_HANDLE_VALUE) return paths;
    do {
      std::optional<std::string> path = Narrow(folder + found.cFileName);
      if (path) paths.push_back(*path);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return paths;
  }

  std::optional<std::string> ReadHead(const std::string& path, std::size_t bytes) override {
    // Share mode 0 makes the open fail while another process has the file open;
    // RemoveOneSetupInformation then skips the file without marking it as tried.
    HANDLE file = CreateFileW(WideText(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string head(bytes, '\0');
    DWORD read = 0;
    if (!ReadFile(file, head.data(), static_cast<DWORD>(bytes), &read, nullptr)) read = 0;
    CloseHandle(file);
    // Cuts the zero padding off: a 300-byte file read with a larger limit gives 300 bytes, and a
    // failed read gives an empty head.
    head.resize(read);
    return head;
  }

  void UninstallSetupInformation(const std::string& path) override {
    // The setup API names a stored copy by its file name alone.
    std::wstring wide = WideText(path);
    // For example, C:\Windows\Inf\oem12.inf becomes oem12.inf.
    std::size_t slash = wide.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? wide : wide.substr(slash + 1);
    // SUOI_FORCEDELETE removes the copy even if a device still uses it. The result is ignored
    // because the caller deletes the files by path afterwards.
    SetupUninstallOEMInfW(name.c_str(), SUOI_FORCEDELETE, nullptr);
  }

  void RemoveFile(const std::string& path) override { DeleteFileW(WideText(path).c_str()); }

  bool PreinstallDriver(const std::string& setup_information_path) override {
    return SetupCopyOEMInfW(WideText(setup_information_path).c_str(), nullptr, SPOST_PATH, 0,
                            nullptr, 0, nullptr, nullptr) != FALSE;
  }

  void ReleaseClassSetup() override { Release(class_setup_); }
  void ReleaseAdapterClass() override { Release(adapter_class_); }
  bool ApplyChanges() override { return SUCCEEDED(configuration_->Apply()); }

  void CloseConfiguration() override {
    Release(found_);
    Release(class_setup_);
    Release(adapter_class_);
    // The references obtained from the configuration go first, then Uninitialize, then the object
    // itself.
    if (configuration_ && initialized_) configuration_->Uninitialize();
    initialized_ = false;
    Release(configuration_);
  }

  void CloseWriteLock() override {
    // Called after CloseConfiguration, so no other client can take the lock while this
    // configuration is still initialized.
    if (lock_) lock_->ReleaseWriteLock();
    Release(lock_);
  }

  void StopComponentRuntime() override { CoUninitialize(); }

 private:
  static OBO_TOKEN OnBehalfOfUser() {
    OBO_TOKEN token;
    // With OBO_USER the token's other fields, which would name a component or program, stay zero.
    ZeroMemory(&token, sizeof token);
    token.Type = OBO_USER;
    return token;
  }

  // The Windows directory's "Inf" folder with a trailing separator; empty when unknown.
  static std::wstring InfFolder() {
    wchar_t windows[MAX_PATH];
    UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    return std::wstring(windows, length) + L"\\Inf\\";
  }

  INetCfg* configuration_ = nullptr;
  INetCfgLock* lock_ = nullptr;
  INetCfgClass* adapter_class_ = nullptr;
  INetCfgClassSetup* class_setup_ = nullptr;
  INetCfgComponent* found_ = nullptr;
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<SetupPort> OpenPlatformSetupPort() {
  return std::make_unique<WindowsSetupPort>();
}

}  // namespace kavlen
