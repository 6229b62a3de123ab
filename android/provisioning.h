// Getting the phone application installed, started and connected, over the ADB message
// layer. Everything here runs on the link supervisor thread after a successful handshake,
// and uses one stream at a time, each drained to its end before the next is opened.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kavlen {

// The package file beside the program, pushed to the phone when no edition is installed.
inline constexpr std::string_view kAndroidPackageFile = "Kavlen_Android.apk";

// Opens "tcp:4779", the relay stream; true when the phone application accepted it. The
// stream stays open for the relay receive loop.
bool OpenRelayStream();
// True when one of the two editions is installed; that edition's start is attempted, and
// only the premium edition's when both are there.
bool ProbeAndStartApp();
// Pushes the package file, installs it and removes the pushed copy. False when the file
// cannot be read, or "sync:", the stat request or the install command cannot be opened or
// sent.
bool InstallApp();
// Starts the premium edition's main activity; true when the command was accepted.
bool StartPremiumApp();

// Pushes `file` to `remote_path` on the phone with the permission bits `mode` ("sync:"): true
// when the phone stored it.
bool PushFile(std::string_view remote_path, std::uint32_t mode,
              const std::vector<std::uint8_t>& file);

// The writes that carry `file` to the phone's sync service: the send request naming
// `path_and_mode` ("path,decimal mode"), the file in DATA chunks, and the done block, cut into
// writes of at most 4096 bytes, the done block never split.
std::vector<std::vector<std::uint8_t>> BuildFileUpload(std::string_view path_and_mode,
                                                       const std::vector<std::uint8_t>& file);
// The same for the package, pushed to /data/local/tmp/Kavlen_Android.apk with mode 33206.
std::vector<std::vector<std::uint8_t>> BuildPackageUpload(const std::vector<std::uint8_t>& package);

}  // namespace kavlen
