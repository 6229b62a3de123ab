// What both programs' entry points put together in the same way: the real Android link steps,
// the pieces of the program's environment that do not depend on the platform, and the links
// over whichever stacks the platform offers.
#pragma once

#include <memory>

#include "app/link_supervisor.h"
#include "app/program.h"
#include "blackberry/desktop_manager.h"
#include "bluetooth/socket_link.h"
#include "bluetooth/widcomm_link.h"

namespace kavlen {

// The Android link's steps over the real device, relay and connection store.
AndroidLinkSteps RealAndroidSteps();

// Fills the usage history and the host service.
void UseSharedPieces(ProgramEnvironment* env);

// The two Bluetooth stacks the Bluetooth link tries, and how their links report "link up".
struct BluetoothLinks {
  WidcommStackFactory widcomm;
  std::unique_ptr<SocketStack> sockets;
  WidcommLinkOptions widcomm_options;
  SocketLinkOptions socket_options;
};

// The program's links: Android over `android`, the BlackBerry channel over `desktop_manager`,
// and Bluetooth over `bluetooth`. All three must outlive the program's run.
void UseLinks(ProgramEnvironment* env, const AndroidLinkSteps* android,
              DesktopManager* desktop_manager, BluetoothLinks* bluetooth);

}  // namespace kavlen
