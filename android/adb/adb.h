// The ADB side of the Android link: theory of operation.
//
// This room finds the phone, opens it, and speaks ADB to it; it knows nothing of what travels
// over the streams it opens (the relay, android/relay/, stands on it, never the other way).
//
//   finding and opening   android_device.h: the one AndroidDevice of the run, its transport
//                         and the flags AndroidDeviceOpen and AdbConnected that every loop tests.
//                         The transport is USB bulk pipes (usb_libusb.cpp, usb_winusb.cpp) or
//                         ADB over TCP for emulators and Wi-Fi debugging (tcp_transport_*.cpp),
//                         reached through the platform port (android_platform.h), which also
//                         lists and ends a running adb server that holds the device.
//   messages              this file: the 24-byte header, the CNXN handshake with its AUTH
//                         exchange (adb_key.h: the key the Android tools keep, made once when
//                         missing), and one service stream at a time: open, write, acknowledge,
//                         drain. Provisioning (android/provisioning.h) runs the shell and sync
//                         services on it; the relay holds its one stream "tcp:4779" for the
//                         rest of the link's life.
//
// Threads. The link supervisor thread is the only reader of the device. Writers are the
// supervisor, the pump and the relay's workers: every message goes out whole under
// AdbWriteLock, header and payload together, so that messages of different threads never
// interleave. A failed transfer clears the device's flags; the supervisor notices and starts
// over.
//
// What is deliberately not done: no more than one stream at a time (the link needs no more),
// and no wait for each OKAY of the relay's stream (see android/relay/relay_protocol.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kavlen {

inline constexpr std::uint32_t kAdbCnxn = 0x4E584E43;
inline constexpr std::uint32_t kAdbOpen = 0x4E45504F;
inline constexpr std::uint32_t kAdbOkay = 0x59414B4F;
inline constexpr std::uint32_t kAdbWrte = 0x45545257;
inline constexpr std::uint32_t kAdbClse = 0x45534C43;
inline constexpr std::uint32_t kAdbAuth = 0x48545541;
inline constexpr std::size_t kAdbHeaderSize = 24;
inline constexpr std::uint32_t kAdbMaxPayload = 4096;
// What the CNXN offers in throughput mode, so that the phone can send the relay's data in
// fewer, larger WRTEs (each costs a round trip: the phone sends the next only after the OKAY).
inline constexpr std::uint32_t kAdbThroughputMaxPayload = 256 * 1024;
// The largest payload the program's CNXN offers, and so the largest WRTE it takes:
// kAdbThroughputMaxPayload once the relay asked for large messages, else kAdbMaxPayload.
std::uint32_t AdbOfferedMaxPayload();
void OfferLargeAdbMessages(bool on);
// Size of the collection that AdbCollectOutput drains a stream into.
inline constexpr std::uint32_t kAdbCollectCapacity = 65536;

// AUTH messages carry their kind in arg0. A device that wants the computer to prove its key
// answers CNXN with a TOKEN; the computer answers with a SIGNATURE of it, or, when the device
// does not know the key, with the public key for the phone's user to allow.
inline constexpr std::uint32_t kAdbAuthToken = 1;
inline constexpr std::uint32_t kAdbAuthSignature = 2;
inline constexpr std::uint32_t kAdbAuthRsaPublicKey = 3;
inline constexpr std::uint32_t kAdbAuthTokenSize = 20;

// Shown while the phone asks its user whether to trust this computer's key.
inline constexpr const char* kAdbAllowDebuggingText = "Please allow USB debugging on your Android";
// How long the handshake waits for the phone's user to allow the key before it fails (and the
// link supervisor tries again). Tests shorten it.
inline constexpr std::uint32_t kAdbAuthWaitDefaultMs = 30000;
extern std::atomic<std::uint32_t> AdbAuthWaitMs;

struct AdbMessage {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::uint32_t data_length = 0;
  std::uint32_t data_check = 0;
  std::uint32_t magic = 0;
};

// Sum of the payload bytes as unsigned 32-bit.
std::uint32_t AdbDataCheck(const std::uint8_t* data, std::size_t length);
// Header for `command` with the payload's length, check and magic filled in.
AdbMessage MakeAdbMessage(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                          const std::uint8_t* payload, std::uint32_t length);
void EncodeAdbHeader(const AdbMessage& message, std::uint8_t out[kAdbHeaderSize]);
// Parses exactly 24 bytes; never reads more.
AdbMessage DecodeAdbHeader(const std::uint8_t in[kAdbHeaderSize]);

// Sends header and payload as two transfers under AdbWriteLock.
bool AdbSendMessage(const AdbMessage& header, const std::uint8_t* payload);

// Sends CNXN and checks the device's answer; sets or clears AdbConnected. A device that asks
// for authentication gets a signature made with the user's ADB key, and if it does not know
// the key, the public key, after which the handshake waits (at most AdbAuthWaitMs) for the
// phone's user to allow it.
bool AdbHandshake();
// Opens `service` (its bytes with the terminating NUL, `length` counting it) as the next
// stream: true when the device answered OKAY, and RemoteId then holds the device's id.
bool AdbOpenStream(const std::uint8_t* service, std::uint32_t length);
// WRTE on the current stream; the device's OKAY is not awaited.
bool AdbWrite(const std::uint8_t* data, std::uint32_t length);
// AdbWrite, the pause, and true only when an OKAY for this stream follows.
bool AdbWriteAwaitOkay(const std::uint8_t* data, std::uint32_t length);
// The same without the pause: the device's OKAY alone paces the next write, so that a large
// file goes at the speed the device takes it.
bool AdbWriteAwaitOkayUnpaused(const std::uint8_t* data, std::uint32_t length);
bool AdbSendOkay();
// The drained output of the current stream (never more than 65,536 bytes): up to its CLSE,
// or its first WRTE when `stop_after_first`, or until a flag drops.
std::vector<std::uint8_t> AdbCollectOutput(bool stop_after_first);
// The next header addressed to the current stream (arg1 = LocalId), or none.
std::optional<AdbMessage> AdbAwaitReply();

}  // namespace kavlen
