// Entry points of the links that this build does not carry yet: the BlackBerry channel client
// and the two Bluetooth stacks. They keep the link waiting, so that choosing them shows the
// waiting status until the user exits.
#pragma once

#include <memory>

#include "process/links.h"

namespace kavlen {

std::unique_ptr<ChannelClient> CreateChannelClient();
void RunWidcommLink();
void DiscoverDevices();

}  // namespace kavlen
