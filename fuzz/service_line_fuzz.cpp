// Feeds arbitrary bytes to the parsers of the host service's socket lines (which any local
// user may send) and of stored service definitions. Whatever is accepted must read back the
// same after being written out again, and a definition must never be accepted with a name or
// path that could not have been registered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "adapter/service_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavlen;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (std::optional<ServiceRequest> request = ParseServiceRequest(text)) {
    std::optional<ServiceRequest> again = ParseServiceRequest(FormatServiceRequest(*request));
    if (!again || again->kind != request->kind || again->code != request->code) std::abort();
  }
  if (std::optional<ServiceReply> reply = ParseServiceReply(text)) {
    std::optional<ServiceReply> again = ParseServiceReply(FormatServiceReply(*reply));
    if (!again || again->error != reply->error || again->status.state != reply->status.state ||
        again->status.controls_accepted != reply->status.controls_accepted)
      std::abort();
  }
  if (std::optional<ServiceDefinition> definition = ParseServiceDefinition(text)) {
    if (CheckServiceDefinition(*definition) != kServiceOk) std::abort();
    std::optional<ServiceDefinition> again =
        ParseServiceDefinition(FormatServiceDefinition(*definition));
    if (!again || again->name != definition->name || again->executable != definition->executable ||
        again->display_name != definition->display_name)
      std::abort();
  }
  return 0;
}
