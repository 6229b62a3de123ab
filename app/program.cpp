#include "app/program.h"

#include <mutex>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "base/trace.h"
#include "process/state.h"
#include "process/ui.h"

namespace kavlen {

std::atomic<HashStringFunction> HashString{nullptr};

namespace {

// The clear request gets a record of its own: it may come from the UI thread while the link's
// receive thread has a delivery pending on WriteOverlapped, and no record may carry two
// requests at once.
std::mutex clear_lock;
AdapterRecord* ClearOverlapped = nullptr;

// What start-up has acquired so far; teardown and shutdown release it.
struct Run {
  explicit Run(const ProgramEnvironment& e) : env(e) {}
  const ProgramEnvironment& env;
  std::unique_ptr<InstanceLock> instance;
  std::unique_ptr<SharedLibrary> hashing;
  std::unique_ptr<Adapter> adapter;
  std::unique_ptr<AdapterRecord> write_record, read_record, pump_record, clear_record;
  std::unique_ptr<ChannelClient> channel;
  std::thread supervisor;
  bool tray = false;
};

// Takes the adapter and its records out of everyone's reach. The device goes first, so that
// no request is left in flight on a record whose event is then closed.
void WithdrawAdapter() {
  {
    std::lock_guard<std::mutex> hold(clear_lock);
    ClearOverlapped = nullptr;
    AdapterDevice = nullptr;
  }
  ReadOverlapped = nullptr;
  WriteOverlapped = nullptr;
  PumpOverlapped = nullptr;
}

void ReleaseAdapter(Run& run) {
  WithdrawAdapter();
  run.adapter.reset();
  run.write_record.reset();
  run.read_record.reset();
  run.pump_record.reset();
  run.clear_record.reset();
}

void ReleaseHashing(Run& run) {
  HashString = nullptr;
  run.hashing.reset();
}

// What a teardown cannot free because a thread it does not wait for (the link supervisor, the
// relay running on it, the delivery workers) may still be inside it: the adapter, its records,
// the hashing library and the channel client. They stay, unreachable to new users, until the
// process ends, which follows at once. Never destroyed, not even by the exit hooks, so that no
// thread finds them freed while the process winds up.
void LeaveToTheEnd(Run& run) {
  struct Left {
    std::unique_ptr<Adapter> adapter;
    std::unique_ptr<AdapterRecord> write_record, read_record, pump_record, clear_record;
    std::unique_ptr<SharedLibrary> hashing;
    std::unique_ptr<ChannelClient> channel;
  };
  static std::mutex kept_lock;
  static auto* kept = new std::vector<std::unique_ptr<Left>>();
  WithdrawAdapter();
  HashString = nullptr;
  auto left = std::make_unique<Left>();
  left->adapter = std::move(run.adapter);
  left->write_record = std::move(run.write_record);
  left->read_record = std::move(run.read_record);
  left->pump_record = std::move(run.pump_record);
  left->clear_record = std::move(run.clear_record);
  left->hashing = std::move(run.hashing);
  left->channel = std::move(run.channel);
  std::lock_guard<std::mutex> hold(kept_lock);
  kept->push_back(std::move(left));
}

void EndWindow(Run& run) {
  if (run.tray && Ui()) Ui()->DeleteTrayIcon();
  run.tray = false;
  if (Ui()) Ui()->EndMainDialog(-1);
}

// Start-up failed after the adapter step: release what exists, in this order, and leave with
// -1. The link supervisor, if it was started, is not waited for: the process ends.
int Teardown(Run& run, const char* text) {
  if (text) ShowMessageBox(text, kCaptionError);
  // Every thread still running winds down: its waits end and its loops stop.
  KeepRunning = false;
  StopEvent().Set();
  if (run.supervisor.joinable()) {
    run.supervisor.detach();
    LeaveToTheEnd(run);
  } else {
    ReleaseAdapter(run);
    ReleaseHashing(run);
  }
  run.instance.reset();
  EndWindow(run);
  if (run.env.send_host_service_control) run.env.send_host_service_control(kHostServiceExiting);
  return -1;
}

// A 100 ms poll on StopEvent until `ready` holds. False when StopEvent ended the wait.
template <typename Ready>
bool PollUntil(Ready ready) {
  while (!ready()) {
    if (StopEvent().Wait(100)) return false;
  }
  return true;
}

// The wait for the link: each poll is announced first (tests step the link in time with it).
template <typename Ready>
bool PollLinkUntil(const Run& run, Ready ready) {
  return PollUntil([&run, &ready] {
    if (run.env.link_poll) run.env.link_poll();
    return ready();
  });
}

bool CreateRecord(Run& run, std::unique_ptr<AdapterRecord>* slot, int which) {
  *slot = std::make_unique<AdapterRecord>();
  if (run.env.record_fails && run.env.record_fails(which)) return false;
  return (*slot)->valid();
}

// Waits until the chosen link is up. False when StopEvent ended the wait or the channel
// client failed.
bool WaitForLink(Run& run) {
  switch (ConnectionType.load()) {
    case kBlackBerryUsb: {
      SetControlImage(kControlConnectionIcon, kBitmapUsb);
      SetControlText(kControlConnectionText, "USB");
      ShowStatus("Waiting for BlackBerry");
      ChannelClient* client = run.channel.get();
      auto settled = [client] { return !client || client->GetState() != ChannelClient::kWaiting; };
      if (!PollLinkUntil(run, settled)) return false;
      return client && client->GetState() != ChannelClient::kFailed;
    }
    case kBlackBerryBluetooth:
      SetControlImage(kControlConnectionIcon, kBitmapBluetooth);
      SetControlText(kControlConnectionText, "Bluetooth");
      return PollLinkUntil(run, [] { return BluetoothConnected.load() != 0; });
    default: {
      SetControlImage(kControlConnectionIcon, kBitmapUsb);
      SetControlText(kControlConnectionText, "USB");
      SetControlText(kControlPhoneType, "Android");
      // The relay must have been up at five polls in a row.
      int clear_polls = 0;
      return PollLinkUntil(run, [&clear_polls] {
        clear_polls = LinkDown ? 0 : clear_polls + 1;
        return clear_polls >= 5;
      });
    }
  }
}

}  // namespace

void SendClearIrp() {
  KeepRunning = false;
  std::lock_guard<std::mutex> hold(clear_lock);
  Adapter* adapter = AdapterDevice;
  if (!adapter || !ClearOverlapped) return;
  AdapterRecord& record = *ClearOverlapped;
  IoResult sent = adapter->ClearIrp(record);
  if (sent.status == IoStatus::kError) {
    Trace("Could not send the clear IRP command!.... BSOD may follow\r\n");
    return;
  }
  if (sent.status == IoStatus::kPending && WaitAny({record.pending}, kInfinite) != 0) {
    Trace("Failed to wait for clear IRP command to finish!.... BSOD may follow\r\n");
    return;
  }
  Trace("The clear IRP has been sent successfully\r\n");
}

int RunProgram(const ProgramEnvironment& env) {
  Run run(env);

  // 1-4: preconditions, before any window exists.
  if (!env.usage_store_opened || !env.usage_store_opened()) {
    ShowMessageBox(kTextHistoryFailed, kCaptionHistoryFailed);
    return -1;
  }
  if (InstanceLock::Acquire(kInstanceLockName, &run.instance, env.lock_folder) !=
      InstanceLock::Result::kAcquired) {
    ShowMessageBox(kTextAlreadyRunning, kCaptionError);
    return -1;
  }
  run.hashing = SharedLibrary::Load(kHashingLibrary, env.library_folder);
  if (!run.hashing) {
    ShowMessageBox(kTextLibrariesMissing, kCaptionError);
    return -1;
  }
  HashString = reinterpret_cast<HashStringFunction>(run.hashing->Symbol(kHashingFunction));
  if (!HashString) {
    ShowMessageBox(kTextHashMissing, kCaptionError);
    return -1;
  }

  // 5-9: the window, the crash handler and the tray icon.
  if (Ui()) Ui()->StartUiThread();
  if (env.install_crash_handler) env.install_crash_handler();
  PollUntil([] { return MainWindowHandle.load() != nullptr; });
  if (Ui()) run.tray = Ui()->AddTrayIcon();

  // 10: the host service.
  if (env.install_host_service) env.install_host_service();
  if (env.send_host_service_control) {
    env.send_host_service_control(kHostServiceStarted);
    env.send_host_service_control(kHostServiceConnecting);
  }

  // 11-12: the adapter and its records.
  ShowStatus("Connecting to Driver");
  int error = 0;
  run.adapter = env.open_adapter ? env.open_adapter(&error) : nullptr;
  if (!run.adapter) return Teardown(run, kTextNoAdapter);
  ShowStatus("Connected to Driver");
  if (!CreateRecord(run, &run.write_record, 0)) return Teardown(run, kTextWriteEvent);
  if (!CreateRecord(run, &run.read_record, 1)) return Teardown(run, kTextReadEvent);
  if (!CreateRecord(run, &run.pump_record, 2)) return Teardown(run, kTextPumpEvent);
  run.clear_record = std::make_unique<AdapterRecord>();
  {
    std::lock_guard<std::mutex> hold(clear_lock);
    AdapterDevice = run.adapter.get();
    ClearOverlapped = run.clear_record.get();
  }
  WriteOverlapped = run.write_record.get();
  ReadOverlapped = run.read_record.get();
  PumpOverlapped = run.pump_record.get();

  // 13: the connection type.
  ShowStatus("Choose a connection type");
  ConnectionType = Ui() ? Ui()->RunConnectionTypeChooser() : kConnectionNone;
  if (ConnectionType == kConnectionNone) return Teardown(run, nullptr);

  // 14-16: the link.
  if (env.create_channel_client) run.channel = env.create_channel_client();
  if (env.link_supervisor) {
    ChannelClient* client = run.channel.get();
    // The thread keeps its own copy of its body: on the teardown path it is not waited for.
    run.supervisor = std::thread([body = env.link_supervisor, client] { body(client); });
  }
  if (!WaitForLink(run)) return Teardown(run, nullptr);
  ShowStatus(ConnectionType == kAndroidUsb ? "Connected to Android" : "Connected to BlackBerry");

  // 17-19: start the adapter and pump.
  AdapterCompletion started = AwaitAdapterRequest(*run.adapter, *run.read_record,
                                                  run.adapter->Start(*run.read_record), false);
  if (started.outcome != AdapterOutcome::kDone) return Teardown(run, kTextDriverStart);
  run.read_record->event().Reset();
  if (ConnectionType == kAndroidUsb && env.open_connection_state_store &&
      !env.open_connection_state_store()) {
    return Teardown(run, nullptr);
  }
  PumpLinks links;
  links.relay = env.relay_outbound;
  links.idle = env.relay_idle;
  links.channel_client = run.channel.get();
  OutboundPump(links);

  // Shutdown.
  KeepRunning = false;
  if (ConnectionType == kAndroidUsb && env.close_connection_state_store)
    env.close_connection_state_store();
  if (env.record_usage) {
    env.record_usage(BytesReceived.load() * kBytesToMegabytes, BytesSent.load() * kBytesToMegabytes,
                     PacketsReceived.load(), PacketsSent.load());
  }
  StopEvent().Set();
  if (LinkSocket* socket = BluetoothSocket.exchange(nullptr)) socket->ShutdownAndClose();
  if (run.supervisor.joinable()) run.supervisor.join();
  if (env.join_link_workers) env.join_link_workers();
  SendClearIrp();
  ReleaseAdapter(run);
  ReleaseHashing(run);
  if (env.send_host_service_control) env.send_host_service_control(kHostServiceExiting);
  run.instance.reset();
  EndWindow(run);
  if (run.channel) run.channel->ReleaseInterface();
  return 0;
}

}  // namespace kavlen
