// The outbound pump: reads each packet the host sends through the adapter straight into a
// LinkFrame and hands it to the link, counting packets and bytes. Runs on the main thread.
#pragma once

#include "process/link.h"

namespace kavlen {

// Runs until StopEvent is signalled (also while a packet waits for the link to come back), an
// adapter read fails, or the link says that the program is stopping. Counts only the frames
// the link says it sent. Uses AdapterDevice and ReadOverlapped.
void OutboundPump(Link& link);

}  // namespace kavlen
