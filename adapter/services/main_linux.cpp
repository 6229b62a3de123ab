// kavlen-services: the service registry from the command line, for administrators, scripts
// and tests that need to look at or tidy up services (for example to stop the host service
// a run left behind). It goes through the same service manager as the program.
//
//   kavlen-services query NAME
//   kavlen-services create NAME EXECUTABLE [auto|demand|disabled]
//   kavlen-services start NAME
//   kavlen-services control NAME CODE      (CODE 128 to 255)
//   kavlen-services stop NAME
//   kavlen-services delete NAME
//
// The registry is KAVLEN_SERVICE_ROOT when set. Failures print the system error code and end
// with exit code 1; a wrong command line ends with 2.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "adapter/service_manager.h"
#include "adapter/service_registry.h"

namespace kavlen {
namespace {

const char* StateName(std::uint32_t state) {
  switch (state) {
    case kServiceStopped:
      return "stopped";
    case kServiceStartPending:
      return "start pending";
    case kServiceStopPending:
      return "stop pending";
    case kServiceRunning:
      return "running";
    default:
      return "unknown";
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: kavlen-services query|start|stop|delete NAME\n"
               "       kavlen-services control NAME CODE\n"
               "       kavlen-services create NAME EXECUTABLE [auto|demand|disabled]\n");
  return 2;
}

int Failed(const char* what, ServiceError error) {
  std::fprintf(stderr, "kavlen-services: %s failed with error %u\n", what, error);
  return 1;
}

// Closes the handles it was given when the command is over.
struct Handles {
  ServiceManager& services;
  ServiceHandle manager = ServiceHandle::kNone;
  ServiceHandle service = ServiceHandle::kNone;
  ~Handles() {
    if (service != ServiceHandle::kNone) services.Close(service);
    if (manager != ServiceHandle::kNone) services.Close(manager);
  }
};

int Run(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string command = argv[1];
  std::string name = argv[2];
  std::unique_ptr<ServiceManager> services = OpenPlatformServiceManager();
  Handles handles{*services};

  std::uint32_t manager_access = kManagerConnect;
  std::uint32_t access = 0;
  std::optional<std::uint32_t> code;
  ServiceDefinition definition;
  if (command == "query" && argc == 3) {
    access = kServiceQueryStatus;
  } else if (command == "start" && argc == 3) {
    access = kServiceStart;
  } else if (command == "stop" && argc == 3) {
    access = kServiceStop;
  } else if (command == "delete" && argc == 3) {
    access = kServiceDelete;
  } else if (command == "control" && argc == 4) {
    code = ParseDecimal(argv[3]);
    if (!code || *code < kFirstUserControl || *code > kLastUserControl) return Usage();
    access = kServiceUserDefinedControl;
  } else if (command == "create" && (argc == 4 || argc == 5)) {
    manager_access = kManagerAllAccess;
    definition.name = name;
    definition.display_name = name;
    definition.executable = argv[3];
    std::string start = argc == 5 ? argv[4] : "demand";
    if (start == "auto")
      definition.start_type = kStartAutomatic;
    else if (start == "demand")
      definition.start_type = kStartOnDemand;
    else if (start == "disabled")
      definition.start_type = kStartDisabled;
    else
      return Usage();
  } else {
    return Usage();
  }

  if (ServiceError error = services->OpenManager(manager_access, &handles.manager))
    return Failed("opening the service manager", error);
  if (command == "create") {
    if (ServiceError error = services->CreateService(handles.manager, definition,
                                                     kServiceQueryStatus, &handles.service))
      return Failed("create", error);
    return 0;
  }
  if (ServiceError error = services->OpenService(handles.manager, name, access, &handles.service))
    return Failed("opening the service", error);

  ServiceError error = kServiceOk;
  ServiceStatus status;
  if (command == "query") {
    error = services->QueryStatus(handles.service, &status);
    if (!error) std::printf("%s: %s\n", name.c_str(), StateName(status.state));
  } else if (command == "start") {
    error = services->Start(handles.service);
  } else if (command == "stop") {
    error = services->Control(handles.service, kControlStop, &status);
  } else if (command == "control") {
    error = services->Control(handles.service, *code, &status);
  } else if (command == "delete") {
    error = services->Delete(handles.service);
  }
  return error ? Failed(command.c_str(), error) : 0;
}

}  // namespace
}  // namespace kavlen

int main(int argc, char** argv) {
  return kavlen::Run(argc, argv);
}
