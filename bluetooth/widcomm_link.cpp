#include "bluetooth/widcomm_link.h"

#include <cstring>
#include <mutex>

#include "bluetooth/link_log.h"
#include "process/state.h"
#include "process/ui.h"

namespace kavlen {

std::string PickerName(const std::string& name) {
  return name.empty() ? std::string("Unknown Device") : name;
}

LinkFace BluetoothFace() {
  LinkFace face;
  face.icon = kBitmapBluetooth;
  face.connection_text = "Bluetooth";
  face.connected_status = "Connected to BlackBerry";
  return face;
}

LinkUp BluetoothPoll() {
  return BluetoothConnected.load() != 0 ? LinkUp::kUp : LinkUp::kWaiting;
}

namespace {

// MyCSppClient: one SPP connection to the phone's application, with its COM port block.
class MyCSppClient final : public SppNotifications, public FrameWriter {
 public:
  MyCSppClient(Event& connection_state_event, ComDeviceOpener opener)
      : connection_state_event_(connection_state_event), port(std::move(opener)) {}

  ~MyCSppClient() override {
    // The stack's side goes first: no notification may reach a half-destroyed client.
    connection.reset();
    port.CloseComPort();
  }

  void SppStateChanged(std::int16_t com_port, std::int32_t state) override {
    port.SppState = state;
    LinkLog log(kWidcommLinkLogName, LinkLog::Mode::kAppend);
    if (state >= kSppStateConnected && state <= kSppStateServiceNotFound)
      log.Line(kSppStateLogLines[state]);
    log.Close();
    port.ComPortNumber = com_port;
    connection_state_event_.Set();
  }

  bool WriteFrame(const std::uint8_t* frame, std::uint32_t length) override {
    return port.WriteComPort(frame, length);
  }
  void Shutdown() override { port.Shutdown(); }

  Event& connection_state_event_;
  SerialPortBlock port;
  std::unique_ptr<SppConnection> connection;  // destroyed first, in the destructor
};

// MyCBtIf: the devices of the current inquiry, the discovery's result, the user's choice.
class MyCBtIf final : public WidcommNotifications {
 public:
  MyCBtIf(const WidcommStackFactory& factory, const WidcommLinkOptions& options)
      : InquiryDoneEvent(Event::Mode::kManualReset),
        DiscoveryDoneEvent(Event::Mode::kManualReset),
        ConnectionStateEvent(Event::Mode::kManualReset),
        options_(options) {
    if (factory) stack = factory(*this);
  }

  ~MyCBtIf() override { stack.reset(); }

  void InquiryFinished(bool, std::uint16_t) override { InquiryDoneEvent.Set(); }

  void DeviceFound(const BdAddress& address, std::uint32_t, const std::uint8_t* name,
                   bool) override {
    std::lock_guard<std::mutex> hold(devices_lock_);
    if (DeviceCount >= kMaxDevices) return;
    for (std::uint32_t i = 0; i < DeviceCount; ++i)
      if (DeviceAddresses[i] == address) return;
    DeviceAddresses[DeviceCount] = address;
    std::memcpy(DeviceNames[DeviceCount].data(), name, kDeviceNameSize);
    DeviceNames[DeviceCount][kDeviceNameSize - 1] = 0;
    ++DeviceCount;
  }

  void DiscoveryFinished(std::uint16_t record_count, std::int32_t result) override {
    RecordCount = result == 0 ? record_count : 0;
    DiscoveryDoneEvent.Set();
  }

  std::uint32_t device_count() {
    std::lock_guard<std::mutex> hold(devices_lock_);
    return DeviceCount;
  }

  int ChooseDevice() {
    if (chosen_) return -1;
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> hold(devices_lock_);
      for (std::uint32_t i = 0; i < DeviceCount; ++i)
        names.push_back(PickerName(reinterpret_cast<const char*>(DeviceNames[i].data())));
    }
    int answer = RunDevicePicker(names);
    if (answer >= 0) return answer;
    if (answer == kPickerNothingSelected) return 0;  // OK with nothing selected: the first
    if (answer == kPickerCancelled) {
      StopEvent().Set();
      return 0;
    }
    return -1;  // the picker could not be shown
  }

  std::shared_ptr<MyCSppClient> FindServiceAndConnect(int index) {
    LinkLog log(kWidcommLinkLogName, LinkLog::Mode::kAppend);
    if (index >= 0 && index < static_cast<int>(kMaxDevices)) {
      std::lock_guard<std::mutex> hold(devices_lock_);
      chosen_device_ = DeviceAddresses[static_cast<std::size_t>(index)];
      chosen_ = true;
      service_found_ = false;
    } else if (!chosen_) {
      log.Line("Failed to Discover Kavlen, Bad device index!\n");
      return nullptr;
    }
    if (!service_found_) {
      RecordCount = 0;
      if (!stack->BeginServiceDiscovery(chosen_device_)) {
        log.Line("Failed to get discovery records from device.\n");
        return nullptr;
      }
      if (WaitAny({DiscoveryDoneEvent.waitable(), StopEvent().waitable()}, kInfinite) != 0) {
        log.Line("Kavlen discovery cancelled.\n");
        return nullptr;
      }
      DiscoveryDoneEvent.Reset();
      std::vector<std::string> names;
      std::uint32_t count = stack->FetchServiceRecords(chosen_device_, RecordCount, &names);
      RecordCount = count;
      log.Unsigned(count).Text(" Bluetooth Service records found.\n").Flush();
      if (count > kMaxServiceRecords) count = kMaxServiceRecords;
      if (count > names.size()) count = static_cast<std::uint32_t>(names.size());
      for (std::uint32_t i = 0; i < count; ++i) {
        log.Unsigned(i).Text(": ").Text(names[i]).Text("\n").Flush();
        if (names[i] == kServiceName) {  // whole name, byte for byte
          service_found_ = true;
          break;
        }
      }
      if (!service_found_) {
        log.Line("No Kavlen Service at address.\n");
        return nullptr;
      }
    }

    auto client = std::make_shared<MyCSppClient>(ConnectionStateEvent, options_.com_opener);
    client->connection = stack->CreateSppClient(*client);
    if (client->connection &&
        client->connection->OpenSppConnection(chosen_device_, kServiceName) == 0) {
      if (WaitAny({ConnectionStateEvent.waitable(), StopEvent().waitable()}, kInfinite) != 0) {
        ConnectionStateEvent.Reset();
        log.Line("Tried to connect to Kavlen, but was interrupted.\n");
        return nullptr;
      }
      ConnectionStateEvent.Reset();
      if (client->port.SppState.load() == kSppStateConnected) return client;
    }
    log.Line("Failed to Connect to Kavlen.\n");
    return nullptr;
  }

  void ResetForRetry() {
    InquiryDoneEvent.Reset();
    DiscoveryDoneEvent.Reset();
    ConnectionStateEvent.Reset();
    std::lock_guard<std::mutex> hold(devices_lock_);
    DeviceCount = 0;
    RecordCount = 0;
  }

  Event InquiryDoneEvent;
  Event DiscoveryDoneEvent;
  Event ConnectionStateEvent;
  std::unique_ptr<WidcommStack> stack;

 private:
  const WidcommLinkOptions& options_;
  // The stack writes the list on its thread while an inquiry runs; the link reads it after.
  std::mutex devices_lock_;
  std::array<BdAddress, kMaxDevices> DeviceAddresses{};  // devices_lock_
  std::array<std::array<std::uint8_t, kDeviceNameSize>, kMaxDevices>
      DeviceNames{};              // devices_lock_
  std::uint32_t DeviceCount = 0;  // devices_lock_
  std::atomic<std::uint32_t> RecordCount{0};
  BdAddress chosen_device_{};  // ChosenDevice; link thread only after the picker
  bool chosen_ = false;
  bool service_found_ = false;
};

void LogCloseFailure(LinkLog& log, int code) {
  log.Text("Failed to close Kavlen Com port: ");
  switch (code) {
    case kSppCloseNotConnected:
      log.Text("Not Connected!\n");
      break;
    case kSppCloseInvalidParameter:
      log.Text("Invalid Parameter???\n");
      break;
    case kSppCloseUnknownError:
      log.Text("Unknown Error!\n");
      break;
    default:
      log.Text("Unhandled Result Code ").Signed(code).Text("\n");
      break;
  }
  log.Flush();
}

// One pause of the adapter countdown. True when the program is stopping.
bool CountdownPause(const WidcommLinkOptions& options) {
  if (!options.sleep) return StopEvent().Wait(1000);
  options.sleep(1000);
  return StopEvent().IsSet();
}

// The retry decision at the end of a pass: go on, or clear KeepRunning. A program that stops
// meanwhile gets no verdict: the next pass's inquiry ends the link on StopEvent.
void DecideRetry(MyCBtIf& link, LinkLog& log, const WidcommLinkOptions& options) {
  WidcommStack& stack = *link.stack;
  if (KeepRunning && stack.StackServerRunning()) {
    if (!stack.AdapterReady()) {
      for (std::uint32_t n = kAdapterCountdown; n >= 1; --n) {
        ShowStatus("Bluetooth adapter, not ready, waiting... " + std::to_string(n));
        if (CountdownPause(options)) return;
        if (stack.AdapterReady()) break;
      }
    }
    if (stack.AdapterReady()) {
      log.Line("Trying Reconnect\n");
      link.ResetForRetry();
    } else {
      log.Line("Bluetooth Adapter Unresponsive!\n");
      KeepRunning = false;
    }
  } else if (!stack.StackServerRunning()) {
    log.Line("Stack server is down!\n");
    KeepRunning = false;
  }
}

// One pass. False when the link must end at once (StopEvent during the inquiry).
bool RunPass(MyCBtIf& link, LinkLog& log, const WidcommLinkOptions& options, WriterSlot& slot) {
  WidcommStack& stack = *link.stack;
  log.Line("Inquiring for Devices.\n");
  ShowStatus("Looking for Bluetooth enabled devices");
  link.InquiryDoneEvent.Reset();
  if (!stack.BeginInquiry()) {
    // An inquiry that could not start because the program stops ends the link as one that
    // StopEvent cancelled does: the passes would otherwise go round without a wait.
    if (StopEvent().IsSet()) {
      log.Line("Inquiry cancelled.\n");
      return false;
    }
    DecideRetry(link, log, options);
    return true;
  }
  ShowStatus("Waiting for inquiry to complete");
  if (WaitAny({link.InquiryDoneEvent.waitable(), StopEvent().waitable()}, kInfinite) != 0) {
    log.Line("Inquiry cancelled.\n");
    return false;
  }
  stack.EndInquiry();
  if (link.device_count() == 0) {
    log.Line("Could not find Bluetooth Device\n");
    ShowStatus("Could not find Bluetooth Device");
    DecideRetry(link, log, options);
    return true;
  }
  ShowStatus("Checking for Kavlen on Bluetooth devices");
  int index = link.ChooseDevice();
  log.Line("Waiting for Kavlen\n");
  ShowStatus(LinkLost ? "Looking for Kavlen, make sure Kavlen is running and Bluetooth is enabled."
                      : "Looking for Kavlen service, please make sure Kavlen is running on your "
                        "device.");
  std::shared_ptr<MyCSppClient> client = link.FindServiceAndConnect(index);
  if (!client) {
    ShowStatus("Failed to find Kavlen on the Device");
    DecideRetry(link, log, options);
    return true;
  }
  // SerialLinkPort: refused once the link is stopping, and then shut down already.
  bool published = slot.Publish(client);
  log.Line("Connected to Service\n");
  ShowStatus("Connected to Service");
  if (!published) {
    // Stopped while the connection was made: released at once.
  } else if (!client->port.OpenComPort()) {
    ShowStatus("Failed to connect to Kavlen");
    ShowMessageBox("Failed ot connect to Kavlen on the Device", "Kavlen - Error");
  } else {
    log.Line("Connected to Kavlen\n");
    // Up before the status says so: whoever reads the status finds the link carrying packets.
    BluetoothConnected = 1;
    LinkDown = false;
    ShowStatus("Connected to Kavlen");
    if (options.link_up) options.link_up();
    SerialReceiveLoop(client->port);
    LinkDown = true;
    LinkLost = true;
    client->port.CloseComPort();
  }
  // Release.
  log.Line("Releasing Kavlen Service Connection.\n");
  int closed = client->connection->CloseSppConnection();
  if (closed != 0) LogCloseFailure(log, closed);
  slot.Withdraw(client.get());
  client.reset();  // destroyed once a write under way has let go of it too
  ShowStatus("Disconnecting from Bluetooth");
  DecideRetry(link, log, options);
  return true;
}

}  // namespace

void RunWidcommLink(const WidcommStackFactory& factory, const WidcommLinkOptions& options,
                    WriterSlot& slot) {
  MyCBtIf link(factory, options);
  ShowStatus("Checking For WIDCOMM");
  if (!link.stack || !link.stack->ReadLocalAdapter()) return;
  LinkLog log(kWidcommLinkLogName, LinkLog::Mode::kFresh);
  bool ended = false;
  while (KeepRunning && !ended) ended = !RunPass(link, log, options, slot);
  if (!ended) log.Line("Done trying to Reconnect, Closing...");
  log.Close();
}

WidcommLink::WidcommLink(WidcommStackFactory factory, WidcommLinkOptions options)
    : factory_(std::move(factory)), options_(std::move(options)) {}

WidcommLink::~WidcommLink() {
  Join();
}

int WidcommLink::Run() {
  RunWidcommLink(factory_, options_, slot());
  return 0;
}

}  // namespace kavlen
