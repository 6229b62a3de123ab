/*
 * Turns list positions into a connection type. The index tests below depend on the order of the
 * device and method lists, so change them together.
 */
#include "app/chooser.h"

#include "process/state.h"

namespace kavlen {

const std::vector<std::string>& ChooserDevices() {
  static const std::vector<std::string> devices = {"BlackBerry", "Android"};
  return devices;
}

std::vector<std::string> ChooserMethods(int device) {
  if (device == 0) return {"USB", "Bluetooth"};
  if (device == 1) return {"USB"};
  return {};
}

int ChooserResult(int device, int method) {
  if (method == 0 && device == 0) return kBlackBerryUsb;
  if (method == 0 && device == 1) return kAndroidUsb;
  if (method == 1 && device == 0) return kBlackBerryBluetooth;
  // Android with method 1 ends here, as does a selection of -1.
  return kConnectionNone;
}

}  // namespace kavlen
