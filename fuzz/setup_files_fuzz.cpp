// Feeds arbitrary bytes to the setup tool as what it reads from outside: its command line,
// its own path, and the stored setup information files it searches for the adapter. The run
// must end (no removal loop without end), remove only files that mention the adapter within
// their first bytes, and return one of its exit codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "setup/setup_tool.h"

namespace {

using namespace kavlen;

// A service manager with nothing registered and every change refused.
class EmptyServices : public ServiceManager {
 public:
  ServiceError OpenManager(std::uint32_t, ServiceHandle* manager) override {
    *manager = static_cast<ServiceHandle>(1);
    return kServiceOk;
  }
  ServiceError OpenService(ServiceHandle, std::string_view, std::uint32_t,
                           ServiceHandle* service) override {
    *service = ServiceHandle::kNone;
    return kErrorServiceDoesNotExist;
  }
  ServiceError CreateService(ServiceHandle, const ServiceDefinition&, std::uint32_t,
                             ServiceHandle* service) override {
    *service = ServiceHandle::kNone;
    return kErrorAccessDenied;
  }
  ServiceError QueryStatus(ServiceHandle, ServiceStatus*) override { return kErrorInvalidHandle; }
  ServiceError Start(ServiceHandle) override { return kErrorInvalidHandle; }
  ServiceError Control(ServiceHandle, std::uint32_t, ServiceStatus*) override {
    return kErrorInvalidHandle;
  }
  ServiceError Delete(ServiceHandle) override { return kErrorInvalidHandle; }
  ServiceError Close(ServiceHandle) override { return kServiceOk; }
};

// Stored files that a removal may fail to remove: every third one stays.
class FilesPort : public SetupPort {
 public:
  std::string tool_path;
  std::map<std::string, std::string> files;
  int steps = 0;

  std::string ToolPath() override { return tool_path; }
  SetupFileNames FileNames() override { return {"AdapterSetup.exe", "vepna.inf", "KBService.exe"}; }
  void ShowMessage(std::string_view, std::string_view, bool) override {}
  void Sleep(std::uint32_t) override {}
  bool StartComponentRuntime() override { return true; }
  bool InitializeSecurity() override { return true; }
  bool CreateConfiguration() override { return true; }
  bool QueryWriteLock() override { return true; }
  bool AcquireWriteLock(std::uint32_t, std::string_view, std::string*) override { return true; }
  bool InitializeConfiguration() override { return true; }
  bool QueryAdapterClass() override { return true; }
  bool QueryClassSetup() override { return true; }
  bool FindAdapter(std::string_view) override { return Step(); }
  bool RemoveFoundAdapter() override { return false; }
  bool InstallAdapter(std::string_view) override { return true; }
  std::vector<std::string> StoredSetupInformationFiles() override {
    Step();
    std::vector<std::string> paths;
    for (const auto& [path, content] : files) paths.push_back(path);
    return paths;
  }
  std::optional<std::string> ReadHead(const std::string& path, std::size_t bytes) override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second.substr(0, bytes);
  }
  void UninstallSetupInformation(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end() || !MentionsAdapter(it->second.substr(0, kSetupInformationHeadBytes)))
      std::abort();
    if (path[path.size() - 5] % 3 != 0) files.erase(it);
  }
  void RemoveFile(const std::string&) override {}
  bool PreinstallDriver(const std::string&) override { return true; }
  void ReleaseClassSetup() override {}
  void ReleaseAdapterClass() override {}
  bool ApplyChanges() override { return true; }
  void CloseConfiguration() override {}
  void CloseWriteLock() override {}
  void StopComponentRuntime() override {}

 private:
  bool Step() {
    if (++steps > 10000) std::abort();  // a loop without end
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line is the command line, the second the tool's path; the rest, cut at each
  // 0x01 byte, are the stored files.
  std::size_t first = text.find('\n');
  std::size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
  FilesPort port;
  std::string_view command = text.substr(0, first);
  if (first != std::string_view::npos) port.tool_path = text.substr(first + 1, second - first - 1);
  if (second != std::string_view::npos) {
    std::string_view rest = text.substr(second + 1);
    int index = 0;
    while (!rest.empty() && index < 32) {
      std::size_t cut = rest.find('\x01');
      port.files["C:\\Windows\\Inf\\oem" + std::to_string(index++) + ".inf"] =
          std::string(rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
  }
  EmptyServices services;
  int code = RunSetup(command, port, services);
  if (code != kSetupExitOk && code != kSetupExitFailed && code != kSetupExitNoToolFile)
    std::abort();
  std::string companion = CompanionOf(port.tool_path);
  if (!companion.empty() && companion.size() != port.tool_path.size()) std::abort();
  return 0;
}
