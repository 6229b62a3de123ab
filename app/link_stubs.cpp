#include "app/link_stubs.h"

#include "process/state.h"

namespace kavlen {
namespace {

class WaitingChannelClient : public ChannelClient {
 public:
  bool Write(const std::uint8_t*, std::uint32_t) override { return false; }
  int GetState() const override { return kWaiting; }
  int Run() override {
    StopEvent().Wait(kInfinite);
    return 0;
  }
  void ReleaseInterface() override {}
};

}  // namespace

std::unique_ptr<ChannelClient> CreateChannelClient() {
  return std::make_unique<WaitingChannelClient>();
}

void RunWidcommLink() {}
void DiscoverDevices() {}

}  // namespace kavlen
