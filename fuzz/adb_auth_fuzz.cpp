// The handshake's AUTH rules fed with device answers built from the input: TOKENs of every
// size and kind, CNXNs, other messages, raw bytes, sums right, zero or wrong, payloads cut
// short, and reads that time out. Whatever the device says, the program's messages must be
// whole (magic, sum, payload as announced), its AUTH answers must follow the order TOKEN ->
// SIGNATURE -> RSAPUBLICKEY at most once each, every signature must be the key's size, the
// offered key must be the user's key line, and AdbConnected must match the result.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "android/adb/adb.h"
#include "android/adb/adb_key.h"
#include "android/adb/android_device.h"
#include "fuzz/adb_key_fuzz_support.h"
#include "process/state.h"

namespace {

using namespace kavlen;

std::vector<std::uint8_t> Header(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                                 const std::vector<std::uint8_t>& payload, int sum_kind) {
  std::uint32_t sum = AdbDataCheck(payload.data(), payload.size());
  if (sum_kind == 1) sum = 0;
  if (sum_kind == 2) sum ^= 0x10;
  AdbMessage m = MakeAdbMessage(command, arg0, arg1, payload.data(),
                                static_cast<std::uint32_t>(payload.size()));
  m.data_check = sum;
  std::vector<std::uint8_t> bytes(kAdbHeaderSize);
  EncodeAdbHeader(m, bytes.data());
  return bytes;
}

// The device: transfers read in order; an empty one is a read that times out; when they run
// out the device is gone. What the program writes is checked as it comes.
class ScriptedDevice : public AndroidTransport {
 public:
  std::deque<std::vector<std::uint8_t>> transfers;
  std::vector<std::uint32_t> auth_sent;  // kinds

  bool Write(const std::uint8_t* data, std::uint32_t length) override {
    if (!awaiting_payload_) {
      if (length != kAdbHeaderSize) std::abort();
      header_ = DecodeAdbHeader(data);
      if (header_.magic != (header_.command ^ 0xFFFFFFFFu)) std::abort();
      if (header_.data_length > kAdbMaxPayload) std::abort();
      awaiting_payload_ = header_.data_length != 0;
      if (!awaiting_payload_) Sent({});
      return true;
    }
    awaiting_payload_ = false;
    if (length != header_.data_length) std::abort();
    if (AdbDataCheck(data, length) != header_.data_check) std::abort();
    Sent(std::string(data, data + length));
    return true;
  }

  bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) override {
    *count = 0;
    if (transfers.empty()) return false;
    std::vector<std::uint8_t>& next = transfers.front();
    if (next.empty()) {
      transfers.pop_front();
      return true;
    }
    std::size_t n = std::min<std::size_t>(length, next.size());
    std::copy(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
    if (next.empty()) transfers.pop_front();
    *count = static_cast<std::uint32_t>(n);
    return true;
  }

  bool Close() override { return true; }

 private:
  void Sent(const std::string& payload) {
    if (header_.command != kAdbAuth) return;
    auth_sent.push_back(header_.arg0);
    if (header_.arg0 == kAdbAuthSignature) {
      if (payload.size() != kAdbKeyBits / 8) std::abort();
    } else if (header_.arg0 == kAdbAuthRsaPublicKey) {
      if (payload != AdbPublicKeyLine(fuzz::FuzzAdbKey()) + std::string(1, '\0')) std::abort();
    } else {
      std::abort();  // the program sends no other kind
    }
  }

  AdbMessage header_;
  bool awaiting_payload_ = false;
};

void Script(FuzzedDataProvider& input, ScriptedDevice* device) {
  static const std::uint32_t kLengths[] = {kAdbAuthTokenSize, 0, 19, 21, 256, 4096, 5000};
  for (int i = 0; i < 48 && input.remaining_bytes() > 0; ++i) {
    switch (input.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        device->transfers.emplace_back();  // a read that times out
        break;
      case 1:
        device->transfers.push_back(
            input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(1, 40)));
        break;
      case 2:
      case 3: {  // AUTH, mostly TOKENs of the right size
        std::uint32_t kind =
            input.ConsumeBool() ? kAdbAuthToken : input.ConsumeIntegralInRange<std::uint32_t>(0, 5);
        std::uint32_t length =
            input.ConsumeBool() ? kAdbAuthTokenSize : input.PickValueInArray(kLengths);
        std::vector<std::uint8_t> payload = input.ConsumeBytes<std::uint8_t>(length);
        payload.resize(length, 0xA5);
        int sum_kind = input.ConsumeIntegralInRange<int>(0, 2);
        device->transfers.push_back(Header(kAdbAuth, kind, 0, payload, sum_kind));
        std::size_t cut = input.ConsumeBool()
                              ? payload.size()
                              : input.ConsumeIntegralInRange<std::size_t>(0, payload.size());
        payload.resize(cut);
        if (!payload.empty()) device->transfers.push_back(payload);
        break;
      }
      case 4: {
        std::string banner = input.ConsumeBool() ? "device::" : "";
        banner += input.ConsumeRandomLengthString(64);
        std::vector<std::uint8_t> payload(banner.begin(), banner.end());
        device->transfers.push_back(Header(kAdbCnxn, input.ConsumeIntegral<std::uint32_t>(), 4096,
                                           payload, input.ConsumeIntegralInRange<int>(0, 2)));
        if (!payload.empty()) device->transfers.push_back(payload);
        break;
      }
      default: {
        std::vector<std::uint8_t> payload =
            input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 32));
        std::uint32_t command = input.PickValueInArray({kAdbOkay, kAdbWrte, kAdbClse, kAdbOpen});
        device->transfers.push_back(Header(command, input.ConsumeIntegral<std::uint32_t>(),
                                           input.ConsumeIntegral<std::uint32_t>(), payload, 0));
        if (!payload.empty()) device->transfers.push_back(payload);
        break;
      }
    }
  }
}

void NoPause(std::uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzAdbKey();
  SetAndroidPause(&NoPause);
  KeepRunning = true;
  // The wait for the phone's user ends at its first silent read.
  AdbAuthWaitMs = 0;
  FuzzedDataProvider input(data, size);
  auto owned = std::make_unique<ScriptedDevice>();
  ScriptedDevice* device = owned.get();
  Script(input, device);
  AndroidDevice.transport = std::move(owned);
  AndroidDeviceOpen = true;
  AdbConnected = false;

  bool connected = AdbHandshake();
  if (connected != AdbConnected.load()) std::abort();
  const std::vector<std::uint32_t>& sent = device->auth_sent;
  if (sent.size() > 2) std::abort();
  if (!sent.empty() && sent[0] != kAdbAuthSignature) std::abort();
  if (sent.size() == 2 && sent[1] != kAdbAuthRsaPublicKey) std::abort();

  AndroidDevice.transport.reset();
  AndroidDeviceOpen = false;
  AdbConnected = false;
  return 0;
}
