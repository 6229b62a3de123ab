// A service manager in memory. It keeps the real manager's rules (access rights on handles,
// names compared without case, marked-for-deletion services that go when they stop) and lets
// a test script the rest: which rights the caller lacks, which calls fail with which code, and
// how long a service takes to come up on a fake clock that the test's sleeps advance.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapter/service_manager.h"

namespace kavlen {

class FakeServiceManager : public ServiceManager {
 public:
  // A start_takes_ms that never ends: the service stays "start pending".
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};

  struct Service {
    ServiceDefinition definition;
    std::uint32_t state = kServiceStopped;
    bool marked = false;
    std::uint64_t start_takes_ms = 0;  // on the fake clock, from a successful start
    std::uint64_t started_at = 0;
    std::uint64_t stop_takes_ms = 0;  // on the fake clock, from the stop control
    std::uint64_t stopped_at = 0;
    ServiceError start_error = kServiceOk;   // Start fails with it
    ServiceError delete_error = kServiceOk;  // Delete fails with it
    std::vector<std::uint32_t> controls;     // user-defined codes taken, in order
  };

  // Script.
  // OpenManager asking for any of these rights fails with access denied.
  void set_denied_manager_rights(std::uint32_t rights) { denied_manager_rights_ = rights; }
  void set_create_error(ServiceError error) { create_error_ = error; }
  // How long services created from now on take to come up after their start.
  void set_created_start_takes_ms(std::uint64_t ms) { created_start_takes_ms_ = ms; }
  // Registers a service as the setup tool would have; returns it for further scripting.
  Service& AddService(const std::string& name, std::uint32_t state = kServiceStopped);
  // The test's sleep: advances the fake clock.
  void Sleep(std::uint32_t ms);

  // Record.
  const Service* Find(const std::string& name) const;
  std::uint64_t now_ms() const { return now_ms_; }
  int starts() const { return starts_; }
  int open_handles() const { return static_cast<int>(handles_.size()); }
  // Each call as "<operation> <service or manager> <argument>", e.g. "open Kavlen 0x14".
  const std::vector<std::string>& calls() const { return calls_; }
  // The access asked for when the service was created.
  std::uint32_t created_access() const { return created_access_; }

  ServiceError OpenManager(std::uint32_t access, ServiceHandle* manager) override;
  ServiceError OpenService(ServiceHandle manager, std::string_view name, std::uint32_t access,
                           ServiceHandle* service) override;
  ServiceError CreateService(ServiceHandle manager, const ServiceDefinition& definition,
                             std::uint32_t access, ServiceHandle* service) override;
  ServiceError QueryStatus(ServiceHandle service, ServiceStatus* status) override;
  ServiceError Start(ServiceHandle service) override;
  ServiceError Control(ServiceHandle service, std::uint32_t code, ServiceStatus* status) override;
  ServiceError Delete(ServiceHandle service) override;
  ServiceError Close(ServiceHandle handle) override;

 private:
  struct Handle {
    bool manager = false;
    std::uint32_t access = 0;
    std::string key;
  };
  const Handle* HandleOf(ServiceHandle handle, bool manager) const;
  Service* ServiceOf(const Handle& handle);
  void Advance(Service& service) const;
  void Record(std::string call) { calls_.push_back(std::move(call)); }
  ServiceHandle Add(Handle handle);

  std::map<std::string, Service> services_;  // by key
  std::map<std::uint64_t, Handle> handles_;
  std::uint64_t next_handle_ = 1;
  std::uint64_t now_ms_ = 0;
  std::uint32_t denied_manager_rights_ = 0;
  ServiceError create_error_ = kServiceOk;
  std::uint64_t created_start_takes_ms_ = 0;
  std::uint32_t created_access_ = 0;
  int starts_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace kavlen
