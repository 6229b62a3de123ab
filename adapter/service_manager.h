// The service manager port: what the program asks of the system's service manager to keep
// its host service installed, running and informed. It speaks in the manager's own terms:
// a manager handle opened with an access mask, service handles opened or created under it,
// status queries, start, control codes and deletion. Every call returns 0 or the system
// error code of its failure; the codes are the ones the program's messages show, so every
// platform reports them in the same numbering.
//
// Handles are plain numbers the caller closes with Close, as the program does step by step;
// a handle never outlives the ServiceManager that issued it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kavlen {

// System error codes a service manager reports.
using ServiceError = std::uint32_t;
inline constexpr ServiceError kServiceOk = 0;
inline constexpr ServiceError kErrorFileNotFound = 2;
inline constexpr ServiceError kErrorPathNotFound = 3;
inline constexpr ServiceError kErrorAccessDenied = 5;
inline constexpr ServiceError kErrorInvalidHandle = 6;
inline constexpr ServiceError kErrorNotEnoughMemory = 8;
inline constexpr ServiceError kErrorInvalidParameter = 87;
inline constexpr ServiceError kErrorInvalidName = 123;
inline constexpr ServiceError kErrorBadExeFormat = 193;
inline constexpr ServiceError kErrorFilenameTooLong = 206;
inline constexpr ServiceError kErrorInvalidServiceControl = 1052;
inline constexpr ServiceError kErrorServiceRequestTimeout = 1053;
inline constexpr ServiceError kErrorServiceAlreadyRunning = 1056;
inline constexpr ServiceError kErrorInvalidServiceAccount = 1057;
inline constexpr ServiceError kErrorServiceDisabled = 1058;
inline constexpr ServiceError kErrorServiceDoesNotExist = 1060;
inline constexpr ServiceError kErrorServiceCannotAcceptControl = 1061;
inline constexpr ServiceError kErrorServiceNotActive = 1062;
inline constexpr ServiceError kErrorServiceMarkedForDelete = 1072;
inline constexpr ServiceError kErrorServiceExists = 1073;

// Access rights on the manager.
inline constexpr std::uint32_t kManagerConnect = 0x0001;
inline constexpr std::uint32_t kManagerCreateService = 0x0002;
inline constexpr std::uint32_t kManagerEnumerateService = 0x0004;
inline constexpr std::uint32_t kManagerAllAccess = 0xF003F;

// Access rights on a service.
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServicePauseContinue = 0x0040;
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x0100;
inline constexpr std::uint32_t kServiceDelete = 0x10000;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;

// Service states.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

// Control codes. Codes 128 to 255 are the service's own.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kFirstUserControl = 128;
inline constexpr std::uint32_t kLastUserControl = 255;

// Controls a service accepts, as its status reports them.
inline constexpr std::uint32_t kAcceptStop = 0x1;

// Service definition values.
inline constexpr std::uint32_t kServiceOwnProcess = 0x10;
inline constexpr std::uint32_t kServiceShareProcess = 0x20;
inline constexpr std::uint32_t kStartAutomatic = 2;
inline constexpr std::uint32_t kStartOnDemand = 3;
inline constexpr std::uint32_t kStartDisabled = 4;
inline constexpr std::uint32_t kErrorControlIgnore = 0;
inline constexpr std::uint32_t kErrorControlNormal = 1;

enum class ServiceHandle : std::uint64_t { kNone = 0 };

// What a service is registered as. The load order group, tag and dependencies are always
// none, and an empty account is the system's own account.
struct ServiceDefinition {
  std::string name;
  std::string display_name;
  std::uint32_t type = kServiceOwnProcess;
  std::uint32_t start_type = kStartOnDemand;
  std::uint32_t error_control = kErrorControlNormal;
  std::string executable;  // full path of the service's program
  std::string account;
  std::string password;
};

struct ServiceStatus {
  std::uint32_t type = 0;
  std::uint32_t state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t exit_code = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  virtual ServiceError OpenManager(std::uint32_t access, ServiceHandle* manager) = 0;
  virtual ServiceError OpenService(ServiceHandle manager, std::string_view name,
                                   std::uint32_t access, ServiceHandle* service) = 0;
  // Registers the service and opens it with `access`.
  virtual ServiceError CreateService(ServiceHandle manager, const ServiceDefinition& definition,
                                     std::uint32_t access, ServiceHandle* service) = 0;
  virtual ServiceError QueryStatus(ServiceHandle service, ServiceStatus* status) = 0;
  // Starts the service without arguments. Success means its program runs; it may still be
  // starting.
  virtual ServiceError Start(ServiceHandle service) = 0;
  // Sends a control code; `status` (may be null) gets the state the service reported.
  virtual ServiceError Control(ServiceHandle service, std::uint32_t code,
                               ServiceStatus* status) = 0;
  // Deletes the service. A running service is only marked for deletion and goes when it
  // stops.
  virtual ServiceError Delete(ServiceHandle service) = 0;
  virtual ServiceError Close(ServiceHandle handle) = 0;
};

// The service manager of the platform the program runs on.
std::unique_ptr<ServiceManager> OpenPlatformServiceManager();

}  // namespace kavlen
