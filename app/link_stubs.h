// Entry points of the links that this build does not carry yet: the two Bluetooth stacks. They
// do nothing, so that choosing Bluetooth shows the waiting status until the user exits.
#pragma once

namespace kavlen {

void RunWidcommLink();
void DiscoverDevices();

}  // namespace kavlen
