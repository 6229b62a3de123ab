/*
 * Frames ADB messages and sends them over USB. A send first builds the header from its payload,
 * then encodes it into bytes, then writes header and payload as separate transfers. AdbWrite and
 * AdbSendOkay address the stream through the ids held in AndroidDevice, so those must be set
 * beforehand.
 */
#include "android/adb.h"

#include "android/android_device.h"

namespace kavlen {
namespace {
// Least significant byte first on every host: 0x11223344 becomes 44 33 22 11.
void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
std::uint32_t Get32(const std::uint8_t* p) {
  // Each byte is widened before its shift, so a high top byte never reaches a sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
}  // namespace

// The sum wraps modulo 2^32; bytes FF 02 give 0x101.
std::uint32_t AdbDataCheck(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) sum += data[i];
  return sum;
}

AdbMessage MakeAdbMessage(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                          const std::uint8_t* payload, std::uint32_t length) {
  AdbMessage m;
  m.command = command;
  m.arg0 = arg0;
  m.arg1 = arg1;
  m.data_length = length;
  // With length 0 the payload is never touched, so it may be null.
  m.data_check = length ? AdbDataCheck(payload, length) : 0;
  m.magic = command ^ 0xFFFFFFFFu;
  return m;
}

void EncodeAdbHeader(const AdbMessage& m, std::uint8_t out[kAdbHeaderSize]) {
  Put32(out + 0, m.command);
  Put32(out + 4, m.arg0);
  Put32(out + 8, m.arg1);
  Put32(out + 12, m.data_length);
  Put32(out + 16, m.data_check);
  Put32(out + 20, m.magic);
}

AdbMessage DecodeAdbHeader(const std::uint8_t in[kAdbHeaderSize]) {
  AdbMessage m;
  m.command = Get32(in + 0);
  m.arg0 = Get32(in + 4);
  m.arg1 = Get32(in + 8);
  m.data_length = Get32(in + 12);
  m.data_check = Get32(in + 16);
  m.magic = Get32(in + 20);
  return m;
}

bool AdbSendMessage(const AdbMessage& header, const std::uint8_t* payload) {
  std::uint8_t bytes[kAdbHeaderSize];
  EncodeAdbHeader(header, bytes);
  // Held across both writes, so another sender's message cannot land between header and payload.
  std::lock_guard<std::mutex> hold(AndroidDevice.AdbWriteLock);
  if (!UsbWrite(bytes, kAdbHeaderSize)) return false;
  // False here can mean the header already went out without its payload.
  return header.data_length == 0 || UsbWrite(payload, header.data_length);
}

bool AdbWrite(const std::uint8_t* data, std::uint32_t length) {
  return AdbSendMessage(
      MakeAdbMessage(kAdbWrte, AndroidDevice.LocalId, AndroidDevice.RemoteId, data, length),
      data);
}

bool AdbSendOkay() {
  return AdbSendMessage(
      MakeAdbMessage(kAdbOkay, AndroidDevice.LocalId, AndroidDevice.RemoteId, nullptr, 0),
      nullptr);
}

}  // namespace kavlen
