#include "bluetooth/socket_link.h"

#include <mutex>
#include <thread>

#include "adapter/adapter.h"
#include "base/event.h"
#include "bluetooth/link_log.h"
#include "bluetooth/link_slots.h"
#include "bluetooth/widcomm_link.h"
#include "process/link_frame.h"
#include "process/state.h"
#include "process/ui.h"

namespace kavlen {

namespace {

// The thread of the run's SocketLink, and its end as an event the supervisor can wait on.
std::mutex link_thread_lock;
std::thread link_thread;                  // guarded by link_thread_lock
std::shared_ptr<Event> link_thread_done;  // guarded by link_thread_lock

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

void InboundLoop(StreamSocket& socket, LinkLog& log) {
  LinkFrameReassembler buffer;  // ReceiveBuffer, one per connection
  for (;;) {
    std::uint8_t* room = buffer.Space(1);
    auto free_bytes = static_cast<std::uint32_t>(buffer.capacity() - buffer.held());
    std::int32_t got = socket.Receive(room, free_bytes);
    if (got <= 0) {
      log.Line("Leaving Connection Loop, Data Length less than 0. \n");
      return;
    }
    buffer.Commit(static_cast<std::uint32_t>(got));
    for (;;) {
      const std::uint8_t* packet = nullptr;
      std::uint32_t length = 0;
      LinkFrameReassembler::Result next = buffer.Next(&packet, &length);
      if (next == LinkFrameReassembler::Result::kNeedMore) break;
      if (next == LinkFrameReassembler::Result::kTooLarge) {
        log.Line("Leaving Connection Loop, Frame count too large. \n");
        return;
      }
      if (length == 0) continue;  // carries no packet
      InboundDelivery done = DeliverInboundPacket(packet, length);
      const char* line = nullptr;
      switch (done.end) {
        case DeliveryEnd::kDelivered:
          continue;
        case DeliveryEnd::kCancelled:
          line = "Leaving Connection Loop, Cancel event detected, Code:";
          break;
        case DeliveryEnd::kRequestFailed:
          line = "Leaving Connection Loop, Device IoControl Failed, Code:";
          break;
        case DeliveryEnd::kWaitFailed:
          line = "Leaving Connection Loop, Error while waiting for DeviceIO, Code:";
          break;
      }
      log.Text(line).Unsigned(static_cast<std::uint32_t>(done.error)).Text("\n").Flush();
      return;
    }
  }
}

void Connect(SocketStack& stack, const LookupRecord& service, LinkLog& log,
             const SocketLinkOptions& options) {
  ShowStatus("Found the Kavlen service");
  std::unique_ptr<StreamSocket> made = stack.CreateSocket();
  std::shared_ptr<SocketConnection> connection;
  if (made) {
    connection = std::make_shared<SocketConnection>(std::move(made));
    SocketLinkSlot().Set(connection);
    BluetoothSocket = &SocketLinkSlot();
  }
  ShowStatus("Connecting to device");
  log.Text("Connecting to Device, Code:").Signed(stack.LastError()).Text("\n").Flush();
  if (!connection || !connection->socket().Connect(service.address)) {
    log.Text("Failed to connect to the Kavlen service, Code:")
        .Signed(stack.LastError())
        .Text("! \n")
        .Flush();
    ShowMessageBox("Failed to connect to the Kavlen service", "Kavlen - Error");
  } else {
    log.Text("Connected, Code:").Signed(stack.LastError()).Text("! \n").Flush();
    ShowStatus("Connected to device over Bluetooth");
    BluetoothConnected = 1;
    LinkDown = false;
    if (options.link_up) options.link_up();
    InboundLoop(connection->socket(), log);
  }
  // Disconnect.
  LinkDown = true;
  LinkLost = true;
  BluetoothSocket = nullptr;
  SocketLinkSlot().Set(nullptr);
  if (connection) connection->Shutdown();
  connection.reset();  // closed once a send under way has let go of it too
  ShowStatus("Disconnected from Bluetooth");
  log.Line("Disconnected! \n");
}

void Search(SocketStack& stack, const std::string& address_text, LinkLog& log,
            const SocketLinkOptions& options) {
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
    Connect(stack, service, log, options);
  }
}

}  // namespace

void SocketLink(SocketStack& stack, const std::string& address_text,
                const SocketLinkOptions& options) {
  LinkLog log(kSocketLinkLogName, LinkLog::Mode::kFresh);
  while (KeepRunning) {
    Search(stack, address_text, log, options);
    if (!KeepRunning) break;
    if (options.sleep)
      options.sleep(1000);
    else
      StopEvent().Wait(1000);
  }
  log.Close();
}

void JoinSocketLink() {
  std::thread ended;
  {
    std::lock_guard<std::mutex> hold(link_thread_lock);
    ended = std::move(link_thread);
    link_thread_done.reset();
  }
  if (ended.joinable()) ended.join();
}

void DiscoverDevices(SocketStack& stack, const SocketLinkOptions& options) {
  ShowStatus("Checking for Kavlen with Microsoft Stack");
  if (!stack.Startup()) return;
  ShowStatus("Looking for Bluetooth enabled devices");
  std::unique_ptr<SocketLookup> lookup = stack.BeginDeviceLookup();
  if (!lookup) {
    ShowStatus("SOCKET ERROR (" + std::to_string(stack.LastError()) + ")");
    stack.Cleanup();
    return;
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

  std::vector<std::string> names;
  for (const LookupRecord& device : device_table) names.push_back(PickerName(device.name));
  int answer = RunDevicePicker(names);
  std::shared_ptr<Event> done;
  if (answer == kPickerCancelled) {
    StopEvent().Set();
  } else if (answer >= 0 && static_cast<std::size_t>(answer) < device_table.size()) {
    std::string text;
    if (!stack.AddressToString(device_table[static_cast<std::size_t>(answer)].address, &text) ||
        text.size() >= kAddressTextSize) {
      ShowMessageBox("Could not determine device address", "Kavlen - Error");
    } else {
      JoinSocketLink();  // a thread of an earlier pass has ended by now
      done = std::make_shared<Event>(Event::Mode::kManualReset);
      std::lock_guard<std::mutex> hold(link_thread_lock);
      link_thread_done = done;
      link_thread = std::thread([&stack, text, options, done] {
        SocketLink(stack, text, options);
        done->Set();
      });
    }
  }
  device_table.clear();
  if (done) WaitAny({done->waitable(), StopEvent().waitable()}, kInfinite);
  if (done && done->IsSet()) JoinSocketLink();
  lookup.reset();
  stack.Cleanup();
}

}  // namespace kavlen
