// The rules of the program's own service registry, shared by its service manager and the
// host service it runs:
//
// - A registry is a folder. Each service has a sub-folder named by its key (the name in
//   lower case, since service names are compared without case). Only plain words are names,
//   so no name can lead out of the registry folder.
// - The sub-folder holds the service's definition as "key=value" lines (never a password),
//   and, while the service runs, its control socket.
// - On the control socket every exchange is one request line and one reply line:
//     "query"           -> "status <state> <controls accepted>"
//     "control <code>"  -> "status <state> <controls accepted>"  or  "error <system error>"
//   Lines end with '\n' and are at most kServiceLineMax bytes long, the '\n' included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/service_manager.h"

namespace kavlen {

inline constexpr std::size_t kServiceNameMax = 64;
inline constexpr std::size_t kDisplayNameMax = 256;
inline constexpr std::size_t kServiceLineMax = 64;

// Where the registry lies, when set (tests and private set-ups).
inline constexpr const char* kRegistryRootVariable = "KAVLEN_SERVICE_ROOT";
// Set for a started service: its own sub-folder, where it listens and keeps its files.
inline constexpr const char* kServiceFolderVariable = "KAVLEN_SERVICE_DIR";

// Files in a service's sub-folder.
inline constexpr const char* kDefinitionFile = "definition";
inline constexpr const char* kControlSocketFile = "control.sock";
inline constexpr const char* kProcessFile = "process";
inline constexpr const char* kDeleteMarkFile = "deleted";
inline constexpr const char* kServiceOutputFile = "output.log";
// The host service's record of every control code it took, one decimal code a line.
inline constexpr const char* kControlLogFile = "codes.log";

// Letters, digits, '_' and '-', not starting with '-', 1 to kServiceNameMax bytes.
bool IsPlainServiceName(std::string_view name);
// The sub-folder name of a plain service name.
std::string ServiceKey(std::string_view name);

// 0 when the definition can be registered; otherwise the error the manager reports
// (invalid name, invalid parameter, invalid account). Whether the executable's path is
// absolute is the platform's to judge.
ServiceError CheckServiceDefinition(const ServiceDefinition& definition);

// The definition as stored. The password is never written.
std::string FormatServiceDefinition(const ServiceDefinition& definition);
// Reads a stored definition; nothing when a field is missing or malformed.
std::optional<ServiceDefinition> ParseServiceDefinition(std::string_view text);

struct ServiceRequest {
  enum class Kind { kQuery, kControl };
  Kind kind = Kind::kQuery;
  std::uint32_t code = 0;
};

struct ServiceReply {
  ServiceError error = kServiceOk;
  ServiceStatus status;  // when error is 0: state and controls accepted
};

// Lines with their '\n'.
std::string FormatServiceRequest(const ServiceRequest& request);
std::string FormatServiceReply(const ServiceReply& reply);
// Lines with or without their '\n'; nothing when the line is not exactly one of the forms.
std::optional<ServiceRequest> ParseServiceRequest(std::string_view line);
std::optional<ServiceReply> ParseServiceReply(std::string_view line);

// A decimal number of at most 10 digits that fits 32 bits, nothing else.
std::optional<std::uint32_t> ParseDecimal(std::string_view text);

}  // namespace kavlen
