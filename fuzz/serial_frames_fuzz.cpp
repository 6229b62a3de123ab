// Feeds arbitrary bytes from the COM port, cut into reads of varying size, to the serial
// receive loop, which cuts them into frames and delivers them to an in-memory adapter.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "adapter/memory_adapter.h"
#include "bluetooth/serial_port.h"
#include "process/state.h"

namespace {

class FuzzPort final : public kavlen::ComDevice {
 public:
  FuzzPort(const std::uint8_t* data, std::size_t size, kavlen::SerialPortBlock* port)
      : data_(data), size_(size), port_(port) {}
  std::int32_t Read(std::uint8_t* buffer, std::uint32_t max) override {
    if (at_ >= size_) {
      port_->SppState = 1;  // the phone has gone
      return 0;
    }
    // The first byte of each step says how many bytes the read brings (0: a time-out).
    std::size_t chunk = data_[at_++] % 97;
    if (chunk > size_ - at_) chunk = size_ - at_;
    if (chunk > max) chunk = max;
    std::memcpy(buffer, data_ + at_, chunk);
    at_ += chunk;
    return static_cast<std::int32_t>(chunk);
  }
  bool Write(const std::uint8_t*, std::uint32_t) override { return true; }
  void Cancel() override {}

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  kavlen::SerialPortBlock* port_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavlen::MemoryAdapter adapter;
  kavlen::AdapterRecord record;
  kavlen::AdapterDevice = &adapter;
  kavlen::WriteOverlapped = &record;
  kavlen::SerialPortBlock* self = nullptr;
  kavlen::SerialPortBlock port([&](const std::string&) -> std::unique_ptr<kavlen::ComDevice> {
    return std::make_unique<FuzzPort>(data, size, self);
  });
  self = &port;
  port.SppState = 0;
  if (port.OpenComPort()) kavlen::SerialReceiveLoop(port);
  adapter.TakeDelivered();
  kavlen::AdapterDevice = nullptr;
  kavlen::WriteOverlapped = nullptr;
  return 0;
}
