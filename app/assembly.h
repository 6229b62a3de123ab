// What both programs' entry points put together in the same way: the real Android link steps,
// the pieces of the program's environment that do not depend on the platform, and the
// supervisor's Bluetooth pass over whichever stacks the platform offers.
#pragma once

#include <memory>

#include "app/link_supervisor.h"
#include "app/program.h"
#include "blackberry/desktop_manager.h"
#include "bluetooth/socket_link.h"
#include "bluetooth/widcomm_link.h"

namespace kavlen {

AndroidLinkSteps RealAndroidSteps();

// Fills the usage history, the host service, the BlackBerry channel client, the connection
// store and the outbound relay. `desktop_manager` must outlive the program's run.
void UseSharedPieces(ProgramEnvironment* env, DesktopManager* desktop_manager);

// The two Bluetooth stacks the supervisor tries, and how their links report "link up".
struct BluetoothLinks {
  WidcommStackFactory widcomm;
  std::unique_ptr<SocketStack> sockets;
  WidcommLinkOptions widcomm_options;
  SocketLinkOptions socket_options;
};

// The link supervisor over the Android steps and the Bluetooth pass over `bluetooth`, and the
// join of every link's workers. Both must outlive the program's run.
void UseLinks(ProgramEnvironment* env, const AndroidLinkSteps* android, BluetoothLinks* bluetooth);

}  // namespace kavlen
