#include "app/program.h"

#include <mutex>

#include "app/pump.h"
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

// What start-up has acquired so far, in its order; Finish releases it.
struct Run {
  explicit Run(const ProgramEnvironment& e) : env(e) {}
  const ProgramEnvironment& env;
  std::unique_ptr<InstanceLock> instance;
  std::unique_ptr<SharedLibrary> hashing;
  bool window = false;   // the UI thread was started
  bool tray = false;     // the tray icon was added
  bool service = false;  // the host service was told the program started
  std::unique_ptr<Adapter> adapter;
  std::unique_ptr<AdapterRecord> write_record, read_record, pump_record, clear_record;
  std::unique_ptr<Link> link;
  bool adapter_started = false;
  bool pumped = false;
};

// Puts the adapter and its records where every thread finds them.
void PublishAdapter(Run& run) {
  {
    std::lock_guard<std::mutex> hold(clear_lock);
    AdapterDevice = run.adapter.get();
    ClearOverlapped = run.clear_record.get();
  }
  WriteOverlapped = run.write_record.get();
  ReadOverlapped = run.read_record.get();
  PumpOverlapped = run.pump_record.get();
}

// Takes the adapter and its records out of everyone's reach, then closes them. The device goes
// first, so that no request is left in flight on a record whose event is then closed. Every
// thread that used them has ended by now.
void ReleaseAdapter(Run& run) {
  {
    std::lock_guard<std::mutex> hold(clear_lock);
    ClearOverlapped = nullptr;
    AdapterDevice = nullptr;
  }
  ReadOverlapped = nullptr;
  WriteOverlapped = nullptr;
  PumpOverlapped = nullptr;
  run.adapter.reset();
  run.write_record.reset();
  run.read_record.reset();
  run.pump_record.reset();
  run.clear_record.reset();
}

// The one way out, after a start-up failure (code -1, with the failure's box when it has one)
// or after the pump (code 0). It releases what start-up acquired, in this order:
//   1.   KeepRunning cleared and StopEvent signalled;
//   2.   the link stopped and waited for (bounded: process/link.h), so that no thread delivers
//        a packet any more;
//   3.   after a pump, the link's pump side closed (the Android link's store) and the run
//        recorded in the usage history, with every packet the computer received counted;
//   4.   the adapter's pending read released, the adapter and its records closed;
//   5.   the hashing library freed;
//   6.   the host service told the program ends (129);
//   7.   the single-instance lock released, the tray icon deleted, the main dialog ended;
//   8.   the link destroyed, which lets go of the BlackBerry channel client's interface.
int Finish(Run& run, int code, const char* text = nullptr) {
  if (text) ShowMessageBox(text, kCaptionError);
  KeepRunning = false;
  StopEvent().Set();
  if (run.link) {
    run.link->Stop();
    run.link->Join();
  }
  if (run.pumped) {
    run.link->PumpEnded();
    if (run.env.record_usage) {
      run.env.record_usage(BytesReceived.load() * kBytesToMegabytes,
                           BytesSent.load() * kBytesToMegabytes, PacketsReceived.load(),
                           PacketsSent.load());
    }
  }
  if (run.adapter_started) SendClearIrp();
  ReleaseAdapter(run);
  HashString = nullptr;
  run.hashing.reset();
  if (run.service && run.env.send_host_service_control)
    run.env.send_host_service_control(kHostServiceExiting);
  run.instance.reset();
  if (run.tray && Ui()) Ui()->DeleteTrayIcon();
  if (run.window && Ui()) Ui()->EndMainDialog(-1);
  run.link.reset();
  return code;
}

// A 100 ms poll on StopEvent until `ready` holds. False when StopEvent ended the wait.
template <typename Ready>
bool PollUntil(Ready ready) {
  while (!ready()) {
    if (StopEvent().Wait(100)) return false;
  }
  return true;
}

bool CreateRecord(Run& run, std::unique_ptr<AdapterRecord>* slot, int which) {
  *slot = std::make_unique<AdapterRecord>();
  if (run.env.record_fails && run.env.record_fails(which)) return false;
  return (*slot)->valid();
}

// Shows the link in the main window and waits until it is up. False when StopEvent ended the
// wait or the link will never come up.
bool WaitForLink(Run& run) {
  Link& link = *run.link;
  LinkFace face = link.Face();
  SetControlImage(kControlConnectionIcon, face.icon);
  SetControlText(kControlConnectionText, face.connection_text);
  if (face.phone_type) SetControlText(kControlPhoneType, face.phone_type);
  if (face.waiting_status) ShowStatus(face.waiting_status);
  LinkUp up = LinkUp::kWaiting;
  // Each poll is announced first (tests step the link in time with it).
  bool settled = PollUntil([&run, &link, &up] {
    if (run.env.link_poll) run.env.link_poll();
    up = link.Poll();
    return up != LinkUp::kWaiting;
  });
  return settled && up == LinkUp::kUp;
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

  // The preconditions, before any window exists: the usage store, the single-instance lock,
  // the hashing library.
  if (!env.usage_store_opened || !env.usage_store_opened()) {
    ShowMessageBox(kTextHistoryFailed, kCaptionHistoryFailed);
    return Finish(run, -1);
  }
  if (InstanceLock::Acquire(kInstanceLockName, &run.instance, env.lock_folder) !=
      InstanceLock::Result::kAcquired) {
    return Finish(run, -1, kTextAlreadyRunning);
  }
  run.hashing = SharedLibrary::Load(kHashingLibrary, env.library_folder);
  if (!run.hashing) return Finish(run, -1, kTextLibrariesMissing);
  HashString = reinterpret_cast<HashStringFunction>(run.hashing->Symbol(kHashingFunction));
  if (!HashString) return Finish(run, -1, kTextHashMissing);

  // The window, the crash handler and the tray icon.
  if (Ui()) run.window = Ui()->StartUiThread();
  if (env.install_crash_handler) env.install_crash_handler();
  PollUntil([] { return MainWindowHandle.load() != nullptr; });
  if (Ui()) run.tray = Ui()->AddTrayIcon();

  // The host service.
  if (env.install_host_service) env.install_host_service();
  if (env.send_host_service_control) {
    env.send_host_service_control(kHostServiceStarted);
    env.send_host_service_control(kHostServiceConnecting);
  }
  run.service = true;

  // The adapter and its records.
  ShowStatus("Connecting to Driver");
  int error = 0;
  run.adapter = env.open_adapter ? env.open_adapter(&error) : nullptr;
  if (!run.adapter) return Finish(run, -1, kTextNoAdapter);
  ShowStatus("Connected to Driver");
  if (!CreateRecord(run, &run.write_record, 0)) return Finish(run, -1, kTextWriteEvent);
  if (!CreateRecord(run, &run.read_record, 1)) return Finish(run, -1, kTextReadEvent);
  if (!CreateRecord(run, &run.pump_record, 2)) return Finish(run, -1, kTextPumpEvent);
  run.clear_record = std::make_unique<AdapterRecord>();
  PublishAdapter(run);

  // The connection type.
  ShowStatus("Choose a connection type");
  ConnectionType = Ui() ? Ui()->RunConnectionTypeChooser() : kConnectionNone;
  if (ConnectionType == kConnectionNone) return Finish(run, -1);

  // The link, up.
  if (env.create_link) run.link = env.create_link(ConnectionType);
  if (!run.link) return Finish(run, -1);
  run.link->Start();
  if (!WaitForLink(run)) return Finish(run, -1);
  ShowStatus(run.link->Face().connected_status);

  // The adapter started, the link's pump side ready, and the pump.
  AdapterCompletion started = AwaitAdapterRequest(*run.adapter, *run.read_record,
                                                  run.adapter->Start(*run.read_record), false);
  if (started.outcome != AdapterOutcome::kDone) return Finish(run, -1, kTextDriverStart);
  run.adapter_started = true;
  run.read_record->event().Reset();
  if (!run.link->PumpStarting()) return Finish(run, -1);
  run.pumped = true;
  OutboundPump(*run.link);

  // Shutdown.
  return Finish(run, 0);
}

}  // namespace kavlen
