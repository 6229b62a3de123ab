// The Linux COM port's settings, for the Bluetooth layers and their tests.
#pragma once

#include <string>

namespace kavlen {

// Where "COMn" is looked for: <folder>/rfcommn. "/dev" (the RFCOMM TTYs) unless set.
void SetComPortFolder(const std::string& folder);
std::string ComPortPath(const std::string& name);
// A port whose tty lies elsewhere (the phone lab's pseudo-terminals): "COMn" opens `path`.
void SetComPortPath(int number, const std::string& path);

// Raw mode with the port's read time-outs (VMIN 0, VTIME 1). False when `fd` is no tty.
bool SetRawPortMode(int fd);

}  // namespace kavlen
