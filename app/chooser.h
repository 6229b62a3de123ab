// The connection-type chooser's contents and its one rule: picking a method ends the choice.
// Every front-end shows these lists as they stand.
#pragma once

#include <string>
#include <vector>

namespace kavlen {

inline constexpr const char* kChooserCaption = "Kavlen";
inline constexpr const char* kChooserDevicePrompt = "Select a device to connect to.";
inline constexpr const char* kChooserMethodPrompt = "Select a connection method.";
inline constexpr const char* kChooserQuit = "Quit";

// "BlackBerry", then "Android".
const std::vector<std::string>& ChooserDevices();
// The methods offered for device `index`: "USB" and "Bluetooth" for BlackBerry, "USB" only
// for Android; none for an index out of range (no selection).
std::vector<std::string> ChooserMethods(int device);
// The ConnectionType for a picked method of a picked device, or 0 when the pair is not one
// the chooser offers.
int ChooserResult(int device, int method);

}  // namespace kavlen
