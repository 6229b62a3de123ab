/*
 * Keeps services and open handles in two maps. Calls on a service check the handle, then its
 * rights, then any scripted error, then the service's state. A handle holds the service's key and
 * not a pointer, so it can outlive the service it names. Time is now_ms_, moved only by Sleep; a
 * pending start or stop completes when ServiceOf next looks the service up and calls Advance.
 */
#include "tests/fakes/fake_service_manager.h"

#include <cstdio>

#include "adapter/service_registry.h"

namespace kavlen {
namespace {

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

}  // namespace

// A name already present is updated and not added twice. The reference stays valid until the entry
// is erased. A service added as start pending needs kNever: with the default start time of 0 the
// first lookup would turn it to running.
FakeServiceManager::Service& FakeServiceManager::AddService(const std::string& name,
                                                            std::uint32_t state) {
  Service& service = services_[ServiceKey(name)];
  service.definition.name = name;
  service.definition.display_name = name;
  service.state = state;
  // A service found starting stays so unless the test gives it a start time.
  if (state == kServiceStartPending) service.start_takes_ms = kNever;
  return service;
}

void FakeServiceManager::Sleep(std::uint32_t ms) {
  now_ms_ += ms;
}

// Goes through ServiceOf, so the state is up to date with the fake clock. That lookup can change
// or erase the entry, hence the const_cast. Null if the service is gone.
const FakeServiceManager::Service* FakeServiceManager::Find(const std::string& name) const {
  Handle handle{false, 0, ServiceKey(name)};
  return const_cast<FakeServiceManager*>(this)->ServiceOf(handle);
}

// An id of the wrong kind is treated like an unknown or closed one: null, which callers turn into
// kErrorInvalidHandle.
const FakeServiceManager::Handle* FakeServiceManager::HandleOf(ServiceHandle handle,
                                                               bool manager) const {
  auto it = handles_.find(static_cast<std::uint64_t>(handle));
  if (it == handles_.end() || it->second.manager != manager) return nullptr;
  return &it->second;
}

FakeServiceManager::Service* FakeServiceManager::ServiceOf(const Handle& handle) {
  auto it = services_.find(handle.key);
  if (it == services_.end()) return nullptr;
  // Advance comes first, so that a stop that has just run its time already counts for the removal
  // below.
  Advance(it->second);
  // A service marked for deletion goes as soon as it has stopped.
  if (it->second.marked && it->second.state == kServiceStopped) {
    services_.erase(it);
    return nullptr;
  }
  return &it->second;
}

// Started at 1000 with start_takes_ms 3000, a service is still pending at 3999 and running at
// 4000. A time of 0 is over at the first look.
void FakeServiceManager::Advance(Service& service) const {
  if (service.state == kServiceStartPending && service.start_takes_ms != kNever &&
      now_ms_ - service.started_at >= service.start_takes_ms)
    service.state = kServiceRunning;
  if (service.state == kServiceStopPending && now_ms_ - service.stopped_at >= service.stop_takes_ms)
    service.state = kServiceStopped;
}

ServiceHandle FakeServiceManager::Add(Handle handle) {
  std::uint64_t id = next_handle_++;
  handles_[id] = std::move(handle);
  return static_cast<ServiceHandle>(id);
}

ServiceError FakeServiceManager::OpenManager(std::uint32_t access, ServiceHandle* manager) {
  Record("open-manager " + Hex(access));
  *manager = ServiceHandle::kNone;
  // One denied right among those asked for is enough to fail the whole request.
  if (access & denied_manager_rights_) return kErrorAccessDenied;
  *manager = Add({true, access, {}});
  return kServiceOk;
}

// The out handle is reset before the checks, so a failed call leaves kNone. A service marked for
// deletion can still be opened while its entry exists.
ServiceError FakeServiceManager::OpenService(ServiceHandle manager, std::string_view name,
                                             std::uint32_t access, ServiceHandle* service) {
  Record("open " + std::string(name) + " " + Hex(access));
  *service = ServiceHandle::kNone;
  if (!HandleOf(manager, true)) return kErrorInvalidHandle;
  if (!IsPlainServiceName(name)) return kErrorInvalidName;
  if (!services_.count(ServiceKey(name))) return kErrorServiceDoesNotExist;
  *service = Add({false, access, ServiceKey(name)});
  return kServiceOk;
}

ServiceError FakeServiceManager::CreateService(ServiceHandle manager,
                                               const ServiceDefinition& definition,
                                               std::uint32_t access, ServiceHandle* service) {
  Record("create " + definition.name + " " + Hex(access));
  *service = ServiceHandle::kNone;
  const Handle* scm = HandleOf(manager, true);
  if (!scm) return kErrorInvalidHandle;
  if (!(scm->access & kManagerCreateService)) return kErrorAccessDenied;
  if (create_error_ != kServiceOk) return create_error_;
  if (ServiceError invalid = CheckServiceDefinition(definition)) return invalid;
  std::string key = ServiceKey(definition.name);
  // A marked service still holds its name: creating it again fails, with a code of its own, until
  // the old entry is erased.
  auto it = services_.find(key);
  if (it != services_.end())
    return it->second.marked ? kErrorServiceMarkedForDelete : kErrorServiceExists;
  services_[key].definition = definition;
  services_[key].start_takes_ms = created_start_takes_ms_;
  created_access_ = access;
  *service = Add({false, access, key});
  return kServiceOk;
}

ServiceError FakeServiceManager::QueryStatus(ServiceHandle service, ServiceStatus* status) {
  const Handle* handle = HandleOf(service, false);
  if (!handle) return kErrorInvalidHandle;
  // Recorded after the handle check because the entry needs the handle's key; a call on a bad
  // handle leaves no record.
  Record("query " + handle->key);
  if (!(handle->access & kServiceQueryStatus)) return kErrorAccessDenied;
  Service* target = ServiceOf(*handle);
  if (!target) return kErrorServiceDoesNotExist;
  status->type = kServiceOwnProcess;
  status->state = target->state;
  status->controls_accepted = target->state == kServiceRunning ? kAcceptStop : 0;
  return kServiceOk;
}

ServiceError FakeServiceManager::Start(ServiceHandle service) {
  const Handle* handle = HandleOf(service, false);
  if (!handle) return kErrorInvalidHandle;
  Record("start " + handle->key);
  if (!(handle->access & kServiceStart)) return kErrorAccessDenied;
  Service* target = ServiceOf(*handle);
  if (!target) return kErrorServiceDoesNotExist;
  // A scripted failure returns before starts_ is raised, so starts() counts successful starts
  // only.
  if (target->start_error != kServiceOk) return target->start_error;
  if (target->marked) return kErrorServiceMarkedForDelete;
  if (target->state != kServiceStopped) return kErrorServiceAlreadyRunning;
  ++starts_;
  target->state = kServiceStartPending;
  target->started_at = now_ms_;
  // With a start time of 0 the service is already running when Start returns.
  Advance(*target);
  return kServiceOk;
}

ServiceError FakeServiceManager::Control(ServiceHandle service, std::uint32_t code,
                                         ServiceStatus* status) {
  const Handle* handle = HandleOf(service, false);
  if (!handle) return kErrorInvalidHandle;
  Record("control " + handle->key + " " + std::to_string(code));
  // Maps the code to the access right it needs; 0 marks a code that is not taken at all, which is
  // refused before the rights are looked at.
  std::uint32_t needed = code == kControlStop          ? kServiceStop
                         : code == kControlInterrogate ? kServiceInterrogate
                         : (code >= kFirstUserControl && code <= kLastUserControl)
                             ? kServiceUserDefinedControl
                             : 0;
  if (needed == 0) return kErrorInvalidParameter;
  if (!(handle->access & needed)) return kErrorAccessDenied;
  std::string key = handle->key;
  Service* target = ServiceOf(*handle);
  if (!target) return kErrorServiceDoesNotExist;
  if (target->state == kServiceStopped) return kErrorServiceNotActive;
  if (target->state != kServiceRunning) return kErrorServiceCannotAcceptControl;
  if (code == kControlStop) {
    target->stopped_at = now_ms_;
    target->state = target->stop_takes_ms ? kServiceStopPending : kServiceStopped;
    // Written before the erase below, after which target no longer points at a service.
    if (status) *status = {kServiceOwnProcess, target->state, 0, 0};
    // A service marked for deletion goes as soon as it stops.
    if (target->marked && target->state == kServiceStopped) services_.erase(key);
    return kServiceOk;
  }
  if (code != kControlInterrogate) target->controls.push_back(code);
  if (status) *status = {kServiceOwnProcess, kServiceRunning, kAcceptStop, 0};
  return kServiceOk;
}

// A stopped service goes at once; any other is only marked and goes once it has stopped, in
// Control or at a later ServiceOf. Open handles do not hold it back.
ServiceError FakeServiceManager::Delete(ServiceHandle service) {
  const Handle* handle = HandleOf(service, false);
  if (!handle) return kErrorInvalidHandle;
  Record("delete " + handle->key);
  if (!(handle->access & kServiceDelete)) return kErrorAccessDenied;
  std::string key = handle->key;
  Service* target = ServiceOf(*handle);
  if (!target) return kErrorServiceDoesNotExist;
  if (target->delete_error != kServiceOk) return target->delete_error;
  if (target->marked) return kErrorServiceMarkedForDelete;
  if (target->state == kServiceStopped)
    services_.erase(key);
  else
    target->marked = true;
  return kServiceOk;
}

ServiceError FakeServiceManager::Close(ServiceHandle handle) {
  auto it = handles_.find(static_cast<std::uint64_t>(handle));
  if (it == handles_.end()) return kErrorInvalidHandle;
  // The entry is read before erase makes the iterator invalid.
  Record("close " + (it->second.manager ? std::string("manager") : it->second.key));
  handles_.erase(it);
  return kServiceOk;
}

}  // namespace kavlen
