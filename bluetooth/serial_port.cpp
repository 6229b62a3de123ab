/*
 * Runs a COM port as a link's connection. The device pointer is shared and guarded by lock_: reads
 * and writes copy it under the lock and then work without it, so a close or shutdown can reach the
 * device and cancel a transfer under way. CloseComPort leaves the block ready for another open,
 * while the mark set by Shutdown stays. SerialReceiveLoop feeds what ReadComPort returns to a
 * FrameReader.
 */
#include "bluetooth/serial_port.h"

#include <cstdio>

#include "process/state.h"

namespace kavlen {

std::string ComPortName(std::int16_t number) {
  char name[kComPortNameSize];
  // Going through uint16_t keeps a negative number from widening to 32 bits: -1 gives "COM65535".
  std::snprintf(name, sizeof name, "COM%u",
                static_cast<unsigned>(static_cast<std::uint16_t>(number)));
  return name;
}

SerialPortBlock::SerialPortBlock(ComDeviceOpener opener) : opener_(std::move(opener)) {
  if (!opener_) opener_ = OpenComDevice;
}

SerialPortBlock::~SerialPortBlock() {
  CloseComPort();
}

bool SerialPortBlock::OpenComPort() {
  std::unique_ptr<ComDevice> device = opener_(ComPortName(ComPortNumber.load()));
  std::lock_guard<std::mutex> hold(lock_);
  // Shutdown may have come while the opener ran without the lock; the new device is then cancelled
  // at once, and reads and writes keep refusing it.
  if (shut_ && device) device->Cancel();
  device_ = std::move(device);
  return device_ != nullptr;
}

void SerialPortBlock::CloseComPort() {
  std::shared_ptr<ComDevice> device;
  {
    std::lock_guard<std::mutex> hold(lock_);
    device = std::move(device_);
    device_ = nullptr;
  }
  // A write still under way fails now and holds its own reference until it has returned.
  if (device) device->Cancel();
}

void SerialPortBlock::Shutdown() {
  std::shared_ptr<ComDevice> device;
  {
    std::lock_guard<std::mutex> hold(lock_);
    shut_ = true;
    device = device_;
  }
  if (device) device->Cancel();
}

bool SerialPortBlock::is_open() {
  std::lock_guard<std::mutex> hold(lock_);
  return device_ != nullptr;
}

std::int32_t SerialPortBlock::ReadComPort(std::uint8_t* buffer, std::uint32_t offset,
                                          std::uint32_t max) {
  if (SppState.load() != kSppConnected) return -1;
  std::shared_ptr<ComDevice> device;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!shut_) device = device_;
  }
  if (!device) return -1;
  std::int32_t got = device->Read(buffer + offset, max);
  if (got < 0) return -1;
  // Holds the count to the room offered, so the caller never takes in bytes beyond its buffer.
  return static_cast<std::uint32_t>(got) > max ? static_cast<std::int32_t>(max) : got;
}

bool SerialPortBlock::WriteComPort(const std::uint8_t* frame, std::uint32_t length) {
  std::shared_ptr<ComDevice> device;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!shut_) device = device_;
  }
  if (!device) return false;
  return device->Write(frame, length);
}

FramesEnded SerialReceiveLoop(SerialPortBlock& port, std::size_t* final_capacity) {
  FrameReader reader;  // ReceiveBuffer, 102400 bytes at first
  FramesEnded ended = reader.Run([&port](std::uint8_t* room, std::uint32_t size) {
    // The program stopping ends the loop too: an idle connection would otherwise keep the
    // link, and the shutdown that waits for it, for ever.
    if (StopEvent().IsSet()) return SourceRead::Stopped();
    std::int32_t got = port.ReadComPort(room, 0, size);
    if (got < 0) return SourceRead::Ended();
    // A read of 0 bytes is passed on as such; a negative result is what ends the source.
    return SourceRead::Bytes(static_cast<std::uint32_t>(got));
  });
  if (final_capacity) *final_capacity = reader.capacity();
  return ended;
}

}  // namespace kavlen
