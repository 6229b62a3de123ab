// The relay receive loop fed from arbitrary phone bytes. The input is a script of ADB
// transfers: an op byte chooses a CLSE, an OKAY, a WRTE, or a WRTE whose payload comes in
// short; a WRTE's payload length is the next two bytes and its bytes follow. Rows for four
// connections (address 0, remote port 0, local ports 0 to 3) are in the store beforehand, in
// every state the handler tells apart, so that zero-heavy inputs reach them. Nothing may be
// read or written past a buffer, and every packet the host receives must be whole and verify.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "android/adb/adb.h"
#include "android/relay/inbound_relay.h"
#include "fuzz/relay_fuzz_support.h"

namespace {

using namespace kavlen;

// Hands out the scripted transfers; a read shorter than a transfer leaves the rest for the
// next read. When the script is used up the device is gone.
class ScriptPhone : public AndroidTransport {
 public:
  explicit ScriptPhone(std::deque<std::vector<std::uint8_t>> script) : script_(std::move(script)) {}
  bool Write(const std::uint8_t*, std::uint32_t) override { return true; }
  bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) override {
    *count = 0;
    if (script_.empty()) return false;
    std::vector<std::uint8_t>& next = script_.front();
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(length, next.size()));
    if (n) std::memcpy(buffer, next.data(), n);
    *count = n;
    if (n == next.size()) {
      script_.pop_front();
    } else {
      next.erase(next.begin(), next.begin() + n);
    }
    return true;
  }
  bool Close() override { return true; }

 private:
  std::deque<std::vector<std::uint8_t>> script_;
};

std::vector<std::uint8_t> Header(std::uint32_t command, std::uint32_t data_length) {
  std::uint8_t bytes[kAdbHeaderSize];
  EncodeAdbHeader(MakeAdbMessage(command, 7, 2, nullptr, 0), bytes);
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<std::uint8_t>(data_length >> (8 * i));
  return std::vector<std::uint8_t>(bytes, bytes + kAdbHeaderSize);
}

std::deque<std::vector<std::uint8_t>> Script(const std::uint8_t* data, std::size_t size) {
  std::deque<std::vector<std::uint8_t>> script;
  std::size_t at = 0;
  while (at < size) {
    std::uint8_t op = data[at++];
    switch (op % 8) {
      case 0:
        script.push_back(Header(kAdbClse, 0));
        break;
      case 1:
        script.push_back(Header(kAdbOkay, 0));
        break;
      default: {
        std::size_t length = 0;
        if (at + 2 <= size) {
          length = data[at] | data[at + 1] << 8;
          at += 2;
        }
        length = std::min(length, size - at);
        std::vector<std::uint8_t> payload(data + at, data + at + length);
        at += length;
        // Op 2 announces more than comes: the payload read is short.
        std::uint32_t announced = static_cast<std::uint32_t>(length) + (op % 8 == 2 ? 100 : 0);
        script.push_back(Header(kAdbWrte, announced));
        if (!payload.empty()) script.push_back(std::move(payload));
        break;
      }
    }
  }
  return script;
}

void PutRows() {
  struct Row {
    std::int32_t state;
    std::uint16_t initial, last;
  };
  const Row rows[] = {{ConnEstablished, 64240, 64240},
                      {ConnEstablished, 64240, 4000},
                      {ConnOpening, 0, 0},
                      {ConnEstablished, 0, 0}};
  for (std::uint16_t local = 0; local < 4; ++local) {
    RelayKey key = RelayKey::FromHostOrder(0, 0, local);
    InsertConnection(key, 1000, 0);
    SetConnectionState(key, rows[local].state);
    SetInitialWindow(key, rows[local].initial);
    SetLastWindow(key, rows[local].last);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::RelayRun run;
  run.Begin();
  PutRows();
  AndroidDevice.transport = std::make_unique<ScriptPhone>(Script(data, size));
  RelayReceiveLoop();

  // The handler alone, on the whole input as one message: it must refuse anything that is
  // not exactly one message, and never read past the bytes it was given.
  std::vector<std::uint8_t> exact(data, data + size);
  HandleRelayMessage(exact.data(), static_cast<std::uint32_t>(exact.size()));
  run.End();
  return 0;
}
