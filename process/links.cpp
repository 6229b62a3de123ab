/*
 * Holds the process-wide Bluetooth link pointers, both null at start.
 */
#include "process/links.h"

namespace kavlen {

std::atomic<LinkSocket*> BluetoothSocket{nullptr};
std::atomic<FrameLink*> SerialLinkPort{nullptr};

}  // namespace kavlen
