// The supervisor's wiring, apart from the rest of the assembly so that a program without
// Bluetooth layers links without them.
#include "android/relay/delivery_worker.h"
#include "app/assembly.h"
#include "app/main_window.h"

namespace kavlen {

void UseLinks(ProgramEnvironment* env, const AndroidLinkSteps* android, BluetoothLinks* bluetooth) {
  bluetooth->widcomm_options.link_up = OpenStartPageOnce;
  bluetooth->socket_options.link_up = OpenStartPageOnce;
  OtherLinkSteps other;
  other.run_widcomm_link = [bluetooth] {
    RunWidcommLink(bluetooth->widcomm, bluetooth->widcomm_options);
  };
  other.discover_devices = [bluetooth] {
    DiscoverDevices(*bluetooth->sockets, bluetooth->socket_options);
  };
  env->link_supervisor = [android, other](ChannelClient* client) {
    return LinkSupervisor(client, *android, other);
  };
  env->join_link_workers = [] {
    JoinDeliveryWorkers();
    JoinSocketLink();
  };
}

}  // namespace kavlen
