// Serial port frame I/O: the byte pipe over the virtual COM port that the WIDCOMM link's stack
// makes for a serial-port-profile connection.
//
// Theory of operation. One SerialPortBlock belongs to each connection (it is part of the link's
// SPP client). The link opens the port once the stack has reported the connected state, runs
// SerialReceiveLoop on the link supervisor thread and closes the port afterwards; meanwhile the
// pump writes whole outbound LinkFrames from the main thread through WriteComPort. Reads and
// writes are separate requests on the one port, so one of each may be outstanding at a time.
//
//   phone --COM port--> ReadComPort (100 ms time-out) --> FrameReader --> adapter
//   pump --WriteComPort (one whole frame)--> COM port --> phone
//
// Every read first tests SppState, which the stack's thread writes, and StopEvent: the end of
// a connection, or of the program, is noticed within one read time-out. Closing the port, or
// shutting it down, under a write in progress ends that write (it fails) and keeps the device
// alive until the write has returned, so a teardown never pulls the port from under the pump.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "adapter/frame_reader.h"

namespace kavlen {

inline constexpr std::uint32_t kComReadTimeoutMs = 100;
inline constexpr std::size_t kComPortNameSize = 20;
inline constexpr std::int32_t kSppConnected = 0;

// The platform's serial device, opened by the port's name ("COM5").
class ComDevice {
 public:
  virtual ~ComDevice() = default;
  // Up to `max` bytes: those already waiting at once, else as soon as one byte arrives, else 0
  // after kComReadTimeoutMs. -1 when the read failed.
  virtual std::int32_t Read(std::uint8_t* buffer, std::uint32_t max) = 0;
  // The whole write, waiting without limit. False when it failed, or when StopEvent or Cancel
  // ended the wait.
  virtual bool Write(const std::uint8_t* data, std::uint32_t length) = 0;
  // From any thread: ends a write in progress and fails every later one.
  virtual void Cancel() = 0;
};

using ComDeviceOpener = std::function<std::unique_ptr<ComDevice>(const std::string& name)>;

// The platform's own opener: the port with the link's read time-outs and no line settings.
// Null when it cannot be opened.
std::unique_ptr<ComDevice> OpenComDevice(const std::string& name);

// "COM%u" of a port number.
std::string ComPortName(std::int16_t number);

class SerialPortBlock {
 public:
  // `opener` stands for the platform's OpenComDevice (test doubles).
  explicit SerialPortBlock(ComDeviceOpener opener = {});
  ~SerialPortBlock();
  SerialPortBlock(const SerialPortBlock&) = delete;
  SerialPortBlock& operator=(const SerialPortBlock&) = delete;

  // Opens the port ComPortNumber names. True when it is open.
  bool OpenComPort();
  void CloseComPort();
  // Up to `max` bytes into buffer + offset: the count (0 when none came within the time-out),
  // or -1 when the connection is not in the connected state or the read failed.
  std::int32_t ReadComPort(std::uint8_t* buffer, std::uint32_t offset, std::uint32_t max);
  // One whole frame. False when no port is open, the write failed, or StopEvent ended it.
  bool WriteComPort(const std::uint8_t* frame, std::uint32_t length);
  // From any thread, for good: a write under way fails, and so does every later read and write.
  void Shutdown();

  bool is_open();

  // The stack's last reported connection state and the port number that came with it; the
  // stack's thread writes them, the link reads them.
  std::atomic<std::int32_t> SppState{-1};
  std::atomic<std::int16_t> ComPortNumber{0};

 private:
  ComDeviceOpener opener_;
  std::mutex lock_;
  std::shared_ptr<ComDevice> device_;  // PortHandle; guarded by lock_, copied out for use
  bool shut_ = false;                  // guarded by lock_
};

// Cuts the bytes read from the port into LinkFrames and hands each packet to the adapter,
// until the state leaves connected, a read fails, the program stops, a delivery fails or a
// count is beyond the bound; says which. Bytes of an incomplete frame are dropped.
// `final_capacity`, when given, receives the receive buffer's capacity at the end (it grows to
// a larger frame and never shrinks).
FramesEnded SerialReceiveLoop(SerialPortBlock& port, std::size_t* final_capacity = nullptr);

}  // namespace kavlen
