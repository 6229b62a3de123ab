// The ADB message layer. Every message is a 24-byte header, sent as one transfer, and its
// payload as a second transfer; both go out under AdbWriteLock so that the threads that write
// (the link supervisor, the outbound relay, the delivery workers) never interleave. Only the
// link supervisor reads.
//
// Streams are used one after another: each OPEN gets the next local id (2, 5, 8, ...), and
// the device's answer is awaited after a fixed pause instead of a per-message wait. Every
// payload that arrives is read, even one the program does not want, so that the next read
// starts at a header on a stream transport as on USB.
//
// A phone with debugging secured answers the CNXN with AUTH TOKEN instead of CNXN. The
// program signs the token with the user's ADB key; a phone that knows the key answers CNXN. A
// phone that does not sends another TOKEN; the program then offers its public key, and the
// phone asks its user whether to allow this computer. That may take a while, so the wait is
// bounded and shown; when it runs out the handshake fails like any other, and the supervisor
// tries again (the phone's question stays on its screen meanwhile).
#include "android/adb/adb.h"

#include <algorithm>
#include <atomic>

#include "android/adb/adb_key.h"
#include "android/adb/android_device.h"
#include "base/event.h"
#include "process/state.h"
#include "process/ui.h"

namespace kavlen {

std::atomic<std::uint32_t> AdbAuthWaitMs{kAdbAuthWaitDefaultMs};

namespace {
void Put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

constexpr std::uint32_t kAdbVersion = 0x01000000;
// From this version on, a device may leave data_check at 0.
constexpr std::uint32_t kAdbVersionSkipChecksum = 0x01000001;
constexpr std::uint8_t kHostBanner[] = "host::";  // sent with its NUL: 7 bytes
constexpr std::string_view kDeviceBanner = "device::";
constexpr std::uint32_t kReplyPauseMs = 500;

bool ReadHeader(AdbMessage* header) {
  std::uint8_t bytes[kAdbHeaderSize];
  std::uint32_t count = 0;
  if (!UsbRead(bytes, kAdbHeaderSize, &count) || count != kAdbHeaderSize) return false;
  *header = DecodeAdbHeader(bytes);
  return true;
}

bool MagicValid(const AdbMessage& header) {
  return header.magic == (header.command ^ 0xFFFFFFFFu);
}

// Reads and drops up to `length` payload bytes. Stops early at a short or failed read: the
// transfer ended there, or the device is gone.
void DropPayload(std::uint32_t length) {
  std::uint8_t scratch[kAdbMaxPayload];
  while (length > 0) {
    std::uint32_t want = std::min<std::uint32_t>(length, sizeof scratch);
    std::uint32_t count = 0;
    if (!UsbRead(scratch, want, &count) || count < want) return;
    length -= count;
  }
}

// Reads a payload of `length` bytes: what fits into `capacity` goes to `buffer`, the rest is
// dropped. Returns the bytes stored.
std::uint32_t ReadPayload(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t length) {
  std::uint32_t want = std::min(capacity, length);
  std::uint32_t count = 0;
  if (want > 0) {
    if (!UsbRead(buffer, want, &count)) return 0;
    if (count < want) return count;
  }
  DropPayload(length - want);
  return count;
}

// The payload of a message the program does not want. A header whose magic does not match is
// not a message, so its length means nothing.
void SkipPayload(const AdbMessage& header) {
  if (MagicValid(header)) DropPayload(header.data_length);
}

bool BannerAccepted(const std::uint8_t* banner, std::uint32_t length) {
  // Every device since the earliest sends "device::" and then its properties
  // ("ro.product.name=...;..."); only the system type matters here.
  return length >= kDeviceBanner.size() &&
         std::equal(kDeviceBanner.begin(), kDeviceBanner.end(), banner);
}

bool DataCheckAccepted(const AdbMessage& reply, const std::uint8_t* banner) {
  if (reply.data_check == AdbDataCheck(banner, reply.data_length)) return true;
  return reply.data_check == 0 && reply.arg0 >= kAdbVersionSkipChecksum;
}

// Reads the next header while the phone's user decides, until `deadline`. The device says
// nothing meanwhile, so reads that time out are expected; the wait also ends when the program
// stops or the device goes.
bool ReadHeaderBy(std::uint64_t deadline, AdbMessage* header) {
  std::uint8_t bytes[kAdbHeaderSize];
  while (KeepRunning) {
    std::uint32_t count = 0;
    if (!UsbRead(bytes, kAdbHeaderSize, &count)) return false;
    if (count == kAdbHeaderSize) {
      *header = DecodeAdbHeader(bytes);
      return true;
    }
    if (count != 0) return false;  // half a header: the stream is out of step
    if (MonotonicMs() >= deadline) return false;
  }
  return false;
}

// A TOKEN, whole: its 20 bytes read, their sum right. The device's protocol version is not
// known before its CNXN, so a data_check of 0 (a device that no longer sends sums) passes too.
bool IsAuthToken(const AdbMessage& reply, const std::uint8_t* payload, std::uint32_t stored) {
  if (reply.arg0 != kAdbAuthToken || reply.data_length != kAdbAuthTokenSize ||
      stored != kAdbAuthTokenSize)
    return false;
  return reply.data_check == 0 || reply.data_check == AdbDataCheck(payload, stored);
}

bool SendAuth(std::uint32_t kind, const std::uint8_t* payload, std::size_t length) {
  AdbMessage message =
      MakeAdbMessage(kAdbAuth, kind, 0, payload, static_cast<std::uint32_t>(length));
  return AdbSendMessage(message, payload);
}

bool SendSignature(const AdbKey& key, const std::uint8_t* token) {
  std::vector<std::uint8_t> signature;
  if (!key.Sign(token, kAdbAuthTokenSize, &signature)) return false;
  return SendAuth(kAdbAuthSignature, signature.data(), signature.size());
}

bool SendPublicKey(const AdbKey& key) {
  std::string line = AdbPublicKeyLine(key);
  line.push_back('\0');
  if (line.size() > kAdbMaxPayload) return false;
  return SendAuth(kAdbAuthRsaPublicKey, reinterpret_cast<const std::uint8_t*>(line.data()),
                  line.size());
}

bool Handshake() {
  AdbMessage cnxn = MakeAdbMessage(kAdbCnxn, kAdbVersion, AdbOfferedMaxPayload(), kHostBanner,
                                   sizeof kHostBanner);
  if (!AdbSendMessage(cnxn, kHostBanner)) return false;
  enum class Auth { kNone, kSigned, kKeyOffered } auth = Auth::kNone;
  std::uint64_t deadline = 0;
  const AdbKey* key = nullptr;
  std::uint8_t payload[kAdbMaxPayload];
  for (;;) {
    AdbMessage reply;
    bool read = auth == Auth::kKeyOffered ? ReadHeaderBy(deadline, &reply) : ReadHeader(&reply);
    if (!read || !MagicValid(reply)) return false;
    std::uint32_t stored = ReadPayload(payload, sizeof payload, reply.data_length);
    if (reply.command == kAdbCnxn) {
      if (reply.data_length > kAdbMaxPayload || stored != reply.data_length) return false;
      AndroidDevice.MaxPayload = reply.arg1;
      return BannerAccepted(payload, stored) && DataCheckAccepted(reply, payload);
    }
    // Anything but a well-formed TOKEN ends the attempt: a device sends no other AUTH kind,
    // and a token of another size cannot be signed as the device will check it.
    if (reply.command != kAdbAuth || !IsAuthToken(reply, payload, stored)) return false;
    switch (auth) {
      case Auth::kNone:
        // The key is looked for only now: a phone that does not ask never needs one.
        key = UserAdbKey();
        if (!key || !SendSignature(*key, payload)) return false;
        auth = Auth::kSigned;
        break;
      case Auth::kSigned:
        // The phone does not know the key: offer it, and wait for the phone's user.
        if (!SendPublicKey(*key)) return false;
        ShowStatus(kAdbAllowDebuggingText);
        deadline = MonotonicMs() + AdbAuthWaitMs.load();
        auth = Auth::kKeyOffered;
        break;
      case Auth::kKeyOffered:
        // A device that asks again instead of waiting for its user has dropped the offer.
        return false;
    }
  }
}

}  // namespace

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

namespace {
std::atomic<bool> large_messages{false};
}  // namespace

void OfferLargeAdbMessages(bool on) {
  large_messages.store(on, std::memory_order_relaxed);
}

std::uint32_t AdbOfferedMaxPayload() {
  return large_messages.load(std::memory_order_relaxed) ? kAdbThroughputMaxPayload : kAdbMaxPayload;
}

bool AdbSendMessage(const AdbMessage& header, const std::uint8_t* payload) {
  std::uint8_t bytes[kAdbHeaderSize];
  EncodeAdbHeader(header, bytes);
  std::lock_guard<std::mutex> hold(AndroidDevice.AdbWriteLock);
  return UsbWriteMessage(bytes, kAdbHeaderSize, payload, header.data_length);
}

bool AdbWrite(const std::uint8_t* data, std::uint32_t length) {
  return AdbSendMessage(
      MakeAdbMessage(kAdbWrte, AndroidDevice.LocalId, AndroidDevice.RemoteId, data, length), data);
}

bool AdbSendOkay() {
  return AdbSendMessage(
      MakeAdbMessage(kAdbOkay, AndroidDevice.LocalId, AndroidDevice.RemoteId, nullptr, 0), nullptr);
}

bool AdbHandshake() {
  bool connected = Handshake();
  AdbConnected = connected;
  return connected;
}

namespace {

// After the reply pause (unless `pause` is false), true when the current stream's answer is OKAY;
// the device's id for the stream is then taken from it. Any other answer's payload is read away.
bool AwaitOkay(bool pause = true) {
  if (pause) AndroidPause(kReplyPauseMs);
  std::optional<AdbMessage> reply = AdbAwaitReply();
  if (!reply) return false;
  if (reply->command != kAdbOkay) {
    SkipPayload(*reply);
    return false;
  }
  AndroidDevice.RemoteId = reply->arg0;
  return true;
}

}  // namespace

bool AdbOpenStream(const std::uint8_t* service, std::uint32_t length) {
  std::uint32_t local = AndroidDevice.LocalId == 0 ? 2 : AndroidDevice.LocalId + 3;
  AndroidDevice.LocalId = local;
  // arg1 is 0: the device has no id for a stream it has not opened yet, and current devices
  // refuse an OPEN that names one.
  if (!AdbSendMessage(MakeAdbMessage(kAdbOpen, local, 0, service, length), service)) return false;
  return AwaitOkay();
}

bool AdbWriteAwaitOkay(const std::uint8_t* data, std::uint32_t length) {
  if (!AdbWrite(data, length)) return false;
  return AwaitOkay();
}

bool AdbWriteAwaitOkayUnpaused(const std::uint8_t* data, std::uint32_t length) {
  if (!AdbWrite(data, length)) return false;
  return AwaitOkay(false);
}

std::optional<AdbMessage> AdbAwaitReply() {
  AdbMessage header;
  if (!ReadHeader(&header)) return std::nullopt;
  while (header.arg1 != AndroidDevice.LocalId) {
    SkipPayload(header);  // another stream's message
    if (!ReadHeader(&header)) return std::nullopt;
  }
  return header;
}

std::vector<std::uint8_t> AdbCollectOutput(bool stop_after_first) {
  std::vector<std::uint8_t> output(kAdbCollectCapacity);
  std::uint32_t held = 0;
  while (KeepRunning && AndroidDeviceOpen && AdbConnected) {
    AdbMessage header;
    if (!ReadHeader(&header)) continue;  // a time-out: read again while the flags hold
    if (header.command == kAdbClse) break;
    if (header.command != kAdbWrte) {
      SkipPayload(header);
      continue;
    }
    // Output beyond the collection is dropped; the drain goes on to the stream's end.
    held += ReadPayload(output.data() + held, kAdbCollectCapacity - held, header.data_length);
    AdbSendOkay();
    if (stop_after_first) break;
  }
  output.resize(held);
  return output;
}

}  // namespace kavlen
