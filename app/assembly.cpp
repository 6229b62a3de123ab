/*
 * Connects the program's tables of callbacks to the functions that do the work: one function
 * returns a filled set of Android link steps, the other fills four hooks in an environment its
 * caller owns. Nothing is connected, opened or recorded here; that work begins when the hooks are
 * called.
 */
#include "app/assembly.h"

#include <utility>

#include "adapter/host_service.h"
#include "android/adb/adb.h"
#include "android/adb/android_device.h"
#include "android/provisioning.h"
#include "android/relay/connection_table.h"
#include "android/relay/delivery_worker.h"
#include "android/relay/inbound_relay.h"
#include "android/relay/outbound_relay.h"
#include "app/main_window.h"
#include "app/usage_store.h"
#include "process/state.h"

namespace kavlen {

AndroidLinkSteps RealAndroidSteps() {
  AndroidLinkSteps steps;
  steps.connect_device = ConnectAndroidDevice;
  steps.close_device = CloseAndroidDevice;
  steps.handshake = AdbHandshake;
  steps.open_relay = OpenRelayStream;
  steps.probe_and_start = ProbeAndStartApp;
  steps.install_app = InstallApp;
  steps.start_premium = StartPremiumApp;
  steps.receive_loop = RelayReceiveLoop;
  // The lambda loads the flag on each call, so the link sees its current state rather than the one
  // at wiring time.
  steps.device_open = [] { return AndroidDeviceOpen.load(); };
  steps.adb_connected = [] { return AdbConnected.load(); };
  steps.relay_outbound = RelayOutboundPacket;
  steps.relay_idle = RelayOutboundIdle;
  steps.open_store = OpenRelayState;
  steps.close_store = CloseRelayState;
  steps.join_workers = JoinDeliveryWorkers;
  return steps;
}

void UseSharedPieces(ProgramEnvironment* env) {
  env->usage_store_opened = [] {
    // The store is looked up at each call, and a null one gives false, so the hook can be
    // installed before any store exists.
    UsageStore* store = TheUsageStore();
    return store && store->opened();
  };
  env->record_usage = [](double in, double out, std::uint32_t packets_in,
                         std::uint32_t packets_out) {
    UsageStore* store = TheUsageStore();
    return store && store->RecordUsage(in, out, packets_in, packets_out);
  };
  env->install_host_service = [] { InstallHostService(); };
  env->send_host_service_control = [](int code) {
    SendHostServiceControl(static_cast<std::uint32_t>(code));
  };
}

}  // namespace kavlen
