// Translations of the BlueZ layer that need no radio, for its tests.
#pragma once

#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>

#include "bluetooth/bluetooth_host_linux.h"

namespace kavlen {

// A service record's name (its primary language's name, empty when it has none) and RFCOMM
// channel. False for a record that offers no RFCOMM channel.
bool ParseServiceRecord(const sdp_record_t* record, HostService* service);

}  // namespace kavlen
