#include "bluetooth/socket_link.h"

#include <mutex>
#include <thread>

#include "adapter/frame_reader.h"
#include "base/event.h"
#include "bluetooth/link_log.h"
#include "bluetooth/widcomm_link.h"
#include "process/state.h"
#include "process/ui.h"

namespace kavlen {

namespace {

// The published socket: the pump sends on it while SocketLink receives.
class SocketConnection final : public FrameWriter {
 public:
  explicit SocketConnection(std::unique_ptr<StreamSocket> socket) : socket_(std::move(socket)) {}
  bool WriteFrame(const std::uint8_t* frame, std::uint32_t length) override {
    return socket_->Send(frame, length) > 0;
  }
  void Shutdown() override { socket_->Shutdown(); }
  StreamSocket& socket() { return *socket_; }

 private:
  std::unique_ptr<StreamSocket> socket_;
};

// The log line for each way the inbound frames end, and whether it carries the error code.
void LogLoopEnd(LinkLog& log, const FramesEnded& ended) {
  const char* line = nullptr;
  switch (ended.why) {
    case FramesEnd::kSourceEnded:
    case FramesEnd::kStopped:
      log.Line("Leaving Connection Loop, Data Length less than 0. \n");
      return;
    case FramesEnd::kTooLarge:
      log.Line("Leaving Connection Loop, Frame count too large. \n");
      return;
    case FramesEnd::kCancelled:
      line = "Leaving Connection Loop, Cancel event detected, Code:";
      break;
    case FramesEnd::kRequestFailed:
      line = "Leaving Connection Loop, Device IoControl Failed, Code:";
      break;
    case FramesEnd::kWaitFailed:
      line = "Leaving Connection Loop, Error while waiting for DeviceIO, Code:";
      break;
  }
  log.Text(line).Unsigned(static_cast<std::uint32_t>(ended.error)).Text("\n").Flush();
}

void InboundLoop(StreamSocket& socket, LinkLog& log) {
  FrameReader reader;  // ReceiveBuffer, one per connection
  FramesEnded ended = reader.Run([&socket](std::uint8_t* room, std::uint32_t size) {
    std::int32_t got = socket.Receive(room, size);
    if (got <= 0) return SourceRead::Ended();
    return SourceRead::Bytes(static_cast<std::uint32_t>(got));
  });
  LogLoopEnd(log, ended);
}

void Connect(SocketStack& stack, const LookupRecord& service, LinkLog& log,
             const SocketLinkOptions& options, WriterSlot& slot) {
  ShowStatus("Found the Kavlen service");
  std::unique_ptr<StreamSocket> made = stack.CreateSocket();
  std::shared_ptr<SocketConnection> connection;
  if (made) connection = std::make_shared<SocketConnection>(std::move(made));
  // BluetoothSocket, from the socket's creation: refused (and shut down) once the link stops.
  bool published = connection && slot.Publish(connection);
  ShowStatus("Connecting to device");
  log.Text("Connecting to Device, Code:").Signed(stack.LastError()).Text("\n").Flush();
  if (!published || !connection->socket().Connect(service.address)) {
    log.Text("Failed to connect to the Kavlen service, Code:")
        .Signed(stack.LastError())
        .Text("! \n")
        .Flush();
    // A connect that the link's stop cut short is no failure to show.
    if (LinkRunning()) ShowMessageBox("Failed to connect to the Kavlen service", "Kavlen - Error");
  } else {
    log.Text("Connected, Code:").Signed(stack.LastError()).Text("! \n").Flush();
    // Up before the status says so: whoever reads the status finds the link carrying packets.
    BluetoothConnected = 1;
    LinkDown = false;
    ShowStatus("Connected to device over Bluetooth");
    if (options.link_up) options.link_up();
    InboundLoop(connection->socket(), log);
  }
  // Disconnect.
  LinkDown = true;
  LinkLost = true;
  if (connection) {
    slot.Withdraw(connection.get());
    connection->Shutdown();
  }
  connection.reset();  // closed once a send under way has let go of it too
  ShowStatus("Disconnected from Bluetooth");
  log.Line("Disconnected! \n");
}

void Search(SocketStack& stack, const std::string& address_text, LinkLog& log,
            const SocketLinkOptions& options, WriterSlot& slot) {
  ShowStatus(LinkLost ? "Looking for Kavlen, make sure Kavlen is running and Bluetooth is enabled."
                      : "Looking for Kavlen service, please make sure Kavlen is running on your "
                        "device.");
  log.Line("Beginning Kavlen Service search\n");
  std::unique_ptr<SocketLookup> lookup = stack.BeginServiceLookup(address_text);
  if (!lookup) return;
  for (;;) {
    LookupRecord service;
    int code = lookup->Next(&service);
    log.Text("Getting next service on the list with code: ").Signed(code).Text("\n").Flush();
    if (code == 0) continue;
    if (code != kSocketErrorFault) return;  // the service list has ended
    log.Text("Found Service - ").Text(service.name).Text("\n").Flush();
    if (service.name != kServiceName) continue;  // byte for byte: case matters
    // A lookup takes its time: the program may have begun to stop meanwhile.
    if (!LinkRunning()) return;
    Connect(stack, service, log, options, slot);
  }
}

}  // namespace

void SocketLink(SocketStack& stack, const std::string& address_text,
                const SocketLinkOptions& options, WriterSlot& slot) {
  LinkLog log(kSocketLinkLogName, LinkLog::Mode::kFresh);
  while (LinkRunning()) {
    Search(stack, address_text, log, options, slot);
    if (!LinkRunning()) break;
    if (options.sleep)
      options.sleep(1000);
    else
      StopEvent().Wait(1000);
  }
  log.Close();
}

SocketStackLink::SocketStackLink(SocketStack& stack, SocketLinkOptions options)
    : stack_(stack), options_(std::move(options)) {}

SocketStackLink::~SocketStackLink() {
  Join();
}

LinkUp SocketStackLink::Poll() {
  return BluetoothPoll();
}

LinkFace SocketStackLink::Face() const {
  return BluetoothFace();
}

int SocketStackLink::Run() {
  SocketStack& stack = stack_;
  ShowStatus("Checking for Kavlen with Microsoft Stack");
  if (!stack.Startup()) return 0;
  ShowStatus("Looking for Bluetooth enabled devices");
  std::unique_ptr<SocketLookup> lookup = stack.BeginDeviceLookup();
  if (!lookup) {
    int code = stack.LastError();
    std::string status = "SOCKET ERROR (" + std::to_string(code) + ")";
    // Where the platform can say what to do about it, the status says it on a line of its own.
    if (std::string advice = stack.ErrorAdvice(code); !advice.empty()) status += "\n" + advice;
    ShowStatus(status);
    stack.Cleanup();
    return 0;
  }
  std::vector<LookupRecord> device_table;  // DeviceTable, in the order of the inquiry
  for (;;) {
    ShowStatus("Looking for next device");
    LookupRecord device;
    int code = lookup->Next(&device);
    if (code == 0) continue;
    if (code != kSocketErrorFault) break;
    device_table.push_back(std::move(device));
  }

  // An inquiry takes its time: a program that began to stop meanwhile asks nothing more.
  if (!LinkRunning()) {
    lookup.reset();
    stack.Cleanup();
    return 0;
  }
  std::vector<std::string> names;
  for (const LookupRecord& device : device_table) names.push_back(PickerName(device.name));
  int answer = RunDevicePicker(names);
  std::thread link_thread;
  Event done(Event::Mode::kManualReset);
  if (answer == kPickerCancelled) {
    StopEvent().Set();
  } else if (answer >= 0 && static_cast<std::size_t>(answer) < device_table.size()) {
    std::string text;
    if (!stack.AddressToString(device_table[static_cast<std::size_t>(answer)].address, &text) ||
        text.size() >= kAddressTextSize) {
      ShowMessageBox("Could not determine device address", "Kavlen - Error");
    } else {
      link_thread = std::thread([this, &stack, text, &done] {
        SocketLink(stack, text, options_, slot());
        done.Set();
      });
    }
  }
  device_table.clear();
  if (link_thread.joinable()) {
    // StopEvent ends the wait: the run is ending, so the link stops, which ends SocketLink's
    // transfers and waits, and SocketLink is waited for before the link returns.
    if (WaitAny({done.waitable(), StopEvent().waitable()}, kInfinite) != 0) Stop();
    link_thread.join();
  }
  lookup.reset();
  stack.Cleanup();
  return 0;
}

}  // namespace kavlen
