// Beyond the original link, opt-in (`kavlen --shell-relay`): the relay program runs as the
// phone's shell user instead of inside the phone application. What it trades: no package is
// installed, no install or vendor prompt is shown and the app's system-call filter does not
// apply; but the relay lives only as long as the phone's shell allows (a reboot, or revoking
// USB debugging, ends it), and the phone shows no notification while it runs.
//
// Where it acts: the link supervisor calls StartShellRelay instead of probing, installing and
// starting the application whenever "tcp:4779" is refused; the relay stream itself, and
// everything after it, is the same. The program is the one the package carries for the
// phone's ABI ("getprop ro.product.cpu.abi"), pushed to /data/local/tmp, made executable and
// started in the background through the shell service, so that it outlives the shell stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavlen {

// Where the relay lands on the phone, and how the shell starts it: its log folder (the shell
// user's own folder) on its command line (it listens on its own ports), nohup so that the end
// of the shell stream does not end it, no terminal.
inline constexpr std::string_view kShellRelayPath = "/data/local/tmp/kavlen-relay";
inline constexpr char kShellRelayAbiCommand[] = "shell:getprop ro.product.cpu.abi";
inline constexpr char kShellRelayChmodCommand[] = "shell:chmod 755 /data/local/tmp/kavlen-relay";
inline constexpr char kShellRelayStartCommand[] =
    "shell:nohup /data/local/tmp/kavlen-relay --log-dir /data/local/tmp </dev/null >/dev/null "
    "2>&1 &";
inline constexpr std::uint32_t kShellRelayMode = 0755;

// The relay for `abi`: lib/ABI/libkavlenrelay.so inside Kavlen_Android.apk beside the
// program, else the build's own phone/ABI/kavlen-relay beside the program's folder. `source`
// names where it came from. False when neither holds one (or `abi` is not an ABI's name).
bool FindRelayProgram(std::string_view abi, std::vector<std::uint8_t>* program,
                      std::string* source);

// Asks the phone for its ABI, then pushes, makes executable and starts that relay. True when
// the start command was accepted; the relay's own listening is seen by the next "tcp:4779".
// What fails is shown in the status line, and a missing relay in a box as well.
bool StartShellRelay();

}  // namespace kavlen
