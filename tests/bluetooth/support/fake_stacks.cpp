/*
 * Plays the phone and the Bluetooth stack for both kinds of link, answering from a world object
 * that the test fills in and that records the calls made. Reads of the COM device and of the
 * socket go through ReadScript, which hands out a ByteScript entry by entry. The WIDCOMM kind
 * answers through its sinks on a Notifier thread, and a used-up script reports the disconnect
 * through `current_spp`. The socket kind answers in the call itself and leaves its error code in
 * `last_error`, which belongs to the calling thread. World settings are read without the lock, so
 * a test sets them before the link runs.
 */
#include "tests/bluetooth/support/fake_stacks.h"

#include <algorithm>
#include <cstring>

#include "process/link_frame.h"
#include "process/state.h"

namespace kavlen::testing {

// Byte i is seed + 13 * i, modulo 256: Packet(3, 1) is 1, 14, 27. Different seeds give different
// contents, so a mixed-up delivery shows.
Bytes Packet(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
  return bytes;
}

// The count covers the packet alone, not its own four bytes: a 30-byte packet gives a 34-byte
// frame.
Bytes Frame(const Bytes& packet) {
  Bytes frame = Count(static_cast<std::uint32_t>(packet.size()));
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

// The count field by itself, so a test can send one that does not match what follows.
Bytes Count(std::uint32_t count) {
  Bytes frame(4);
  PutFrameCount(frame.data(), count);
  return frame;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Raised before a Notifier starts its thread and lowered as that thread's last step, so work about
// to start is already counted.
std::atomic<int> live_fake_threads{0};

// Returns a copy made under the lock, since a link's thread may be adding a write meanwhile.
std::vector<Bytes> ByteScript::Writes() {
  std::lock_guard<std::mutex> hold(lock);
  return writes;
}

namespace {

// One read from a script: its next entry (a failure is -1), cut to `max` with the rest kept;
// 0 once it is used up, after `at_end` has run once.
std::int32_t ReadScript(ByteScript& script, std::uint8_t* buffer, std::uint32_t max) {
  std::function<void()> at_end;
  // Called before the lock is taken, so the hook may itself write through the same script.
  if (script.on_read) script.on_read(script.reads_made + 1);
  {
    std::lock_guard<std::mutex> hold(script.lock);
    ++script.reads_made;
    if (!script.reads.empty()) {
      std::optional<Bytes> next = std::move(script.reads.front());
      script.reads.pop_front();
      if (!next) return -1;
      std::size_t n = std::min<std::size_t>(next->size(), max);
      // An empty entry is a read of nothing; its data pointer may be null, so memcpy is skipped.
      if (n > 0) std::memcpy(buffer, next->data(), n);
      // The rest goes back to the front to keep the byte order: a 104-byte entry read with max 4
      // gives 4 bytes now and leaves 100 for the next read.
      if (n < next->size()) script.reads.push_front(Bytes(next->begin() + n, next->end()));
      return static_cast<std::int32_t>(n);
    }
    // `ended` keeps a reader that goes on polling from reporting the phone's departure again.
    if (!script.ended) {
      script.ended = true;
      at_end = script.at_end;
    }
  }
  // Run after the lock is released, because the callback takes other locks and may wait for a
  // notification thread.
  if (at_end) at_end();
  // Stands for the read's time-out and keeps a polling reader from spinning.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return 0;
}

}  // namespace

std::atomic<bool> FakeComDevice::hold_writes{false};

std::int32_t FakeComDevice::Read(std::uint8_t* buffer, std::uint32_t max) {
  return ReadScript(*script_, buffer, max);
}

bool FakeComDevice::Write(const std::uint8_t* data, std::uint32_t length) {
  {
    std::unique_lock<std::mutex> hold(lock_);
    // Cancel wakes the wait at once. Nothing signals `changed_` when `hold_writes` or StopEvent
    // changes, so those are looked at again every 5 ms.
    while (hold_writes && !cancelled_ && !StopEvent().IsSet())
      changed_.wait_for(hold, std::chrono::milliseconds(5));
    // A cancelled or stopped write fails and leaves no record, whether or not it was being held.
    if (cancelled_ || StopEvent().IsSet()) return false;
  }
  // `lock_` is already released here, so the device's lock and the script's are not held together.
  std::lock_guard<std::mutex> hold(script_->lock);
  script_->writes.emplace_back(data, data + length);
  return true;
}

// Lasting: `cancelled_` is not cleared again, so later writes on this device fail too.
void FakeComDevice::Cancel() {
  std::lock_guard<std::mutex> hold(lock_);
  cancelled_ = true;
  changed_.notify_all();
}

// ---- WIDCOMM kind --------------------------------------------------------------------------

void WidcommWorld::Call(const std::string& call) {
  std::lock_guard<std::mutex> hold(lock);
  calls.push_back(call);
}

std::vector<std::string> WidcommWorld::Calls() {
  std::lock_guard<std::mutex> hold(lock);
  return calls;
}

// Counts whole-string matches, unlike SocketWorld::Count, which takes a prefix.
int WidcommWorld::Count(const std::string& call) {
  std::lock_guard<std::mutex> hold(lock);
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

namespace {

// Runs notifications on a thread of its own, one batch at a time.
class Notifier {
 public:
  // Destroying a std::thread that is still joinable ends the process, so the join comes first.
  ~Notifier() { Join(); }
  void Run(std::function<void()> work) {
    // Waits for the previous batch, which keeps batches in order and frees `thread_` for the new
    // one. Run and Join must therefore not be called from inside a batch: the thread would wait
    // for itself.
    Join();
    ++live_fake_threads;
    thread_ = std::thread([work = std::move(work)] {
      work();
      --live_fake_threads;
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

class FakeSpp;
// Lets a used-up COM script find the SPP connection it belongs to, which the port opener is not
// told about. Holding the lock while using the pointer keeps the connection from being destroyed
// meanwhile.
std::mutex current_spp_lock;
FakeSpp* current_spp = nullptr;  // guarded by current_spp_lock

class FakeSpp final : public SppConnection {
 public:
  FakeSpp(std::shared_ptr<WidcommWorld> world, SppNotifications& sink)
      : world_(std::move(world)), sink_(sink) {}
  // Withdraws the pointer first, so no script can start another notification, then waits for the
  // one in progress, so the sink is not called once this object is gone. The comparison leaves a
  // newer connection's pointer alone.
  ~FakeSpp() override {
    {
      std::lock_guard<std::mutex> hold(current_spp_lock);
      if (current_spp == this) current_spp = nullptr;
    }
    notifier_.Join();
  }
  int OpenSppConnection(const BdAddress& address, const std::string& service_name) override {
    world_->Call("spp " + std::to_string(address[5]) + " " + service_name);
    // A refused open reports no state and does not become the current connection.
    if (world_->spp_open_result != 0) return world_->spp_open_result;
    {
      std::lock_guard<std::mutex> hold(current_spp_lock);
      current_spp = this;
    }
    // Comes after `current_spp` is set: this report can lead the link to open the port and use up
    // its script, whose end needs the pointer. The state arrives on another thread, possibly
    // before this call has returned.
    Notify(world_->com_port, world_->spp_state);
    return 0;
  }
  int CloseSppConnection() override {
    world_->Call("close");
    return world_->close_result;
  }
  void Notify(std::int16_t port, std::int32_t state) {
    notifier_.Run([this, port, state] { sink_.SppStateChanged(port, state); });
  }

 private:
  std::shared_ptr<WidcommWorld> world_;
  SppNotifications& sink_;
  Notifier notifier_;
};

class FakeWidcommStack final : public WidcommStack {
 public:
  FakeWidcommStack(std::shared_ptr<WidcommWorld> world, WidcommNotifications& sink)
      : world_(std::move(world)), sink_(sink) {}
  // Sets the event before joining; a hanging inquiry would otherwise keep the destructor waiting
  // for good.
  ~FakeWidcommStack() override { EndInquiry(); }

  bool ReadLocalAdapter() override { return world_->present; }
  bool BeginInquiry() override {
    world_->Call("inquiry");
    if (!world_->inquiry_starts) return false;
    // The event is manual-reset and stays set after an EndInquiry, so without this a later hanging
    // inquiry would not hang. A hanging one must be ended before the next notification is started,
    // as Run waits for it.
    inquiry_ended_.Reset();
    notifier_.Run([this] {
      if (world_->inquiry_hangs) inquiry_ended_.Wait(kInfinite);
      std::this_thread::sleep_for(std::chrono::milliseconds(world_->delay_ms));
      for (const WidcommWorld::Device& device : world_->devices) {
        std::uint8_t name[kDeviceNameSize] = {};
        // The buffer starts zeroed and at most kDeviceNameSize - 1 bytes are copied, so a long
        // name is cut and still ends in a zero.
        std::memcpy(name, device.name.data(), std::min(device.name.size(), kDeviceNameSize - 1));
        sink_.DeviceFound(device.address, 0x5A020C, name, false);
      }
      sink_.InquiryFinished(true, static_cast<std::uint16_t>(world_->devices.size()));
    });
    return true;
  }
  // Ending a hanging inquiry does not drop its answers: the thread still reports the devices and
  // the finish, and this returns after that.
  void EndInquiry() override {
    inquiry_ended_.Set();
    notifier_.Join();
  }
  bool BeginServiceDiscovery(const BdAddress& address) override {
    world_->Call("discovery " + std::to_string(address[5]));
    if (!world_->discovery_starts) return false;
    const WidcommWorld::Device* device = Find(address);
    // An address that is not in the world has no services; `reported` replaces the number even
    // then.
    auto count = static_cast<std::uint16_t>(device ? device->services.size() : 0);
    if (world_->reported) count = *world_->reported;
    notifier_.Run([this, count] {
      std::this_thread::sleep_for(std::chrono::milliseconds(world_->delay_ms));
      sink_.DiscoveryFinished(count, 0);
    });
    return true;
  }
  std::uint32_t FetchServiceRecords(const BdAddress& address, std::uint32_t max,
                                    std::vector<std::string>* names) override {
    // Lets the discovery's notification finish before the records are read.
    notifier_.Join();
    const WidcommWorld::Device* device = Find(address);
    if (!device) return 0;
    for (const std::string& name : device->services) {
      // Names already in the caller's vector count towards the limit.
      if (names->size() >= std::min(max, kMaxServiceRecords)) break;
      names->push_back(name);
    }
    // The number returned can differ from the names added: two services with `reported` at 5 give
    // two names and the answer 5.
    return world_->reported ? *world_->reported : static_cast<std::uint32_t>(names->size());
  }
  bool StackServerRunning() override { return world_->server_running(); }
  bool AdapterReady() override { return world_->adapter_ready(); }
  std::unique_ptr<SppConnection> CreateSppClient(SppNotifications& sink) override {
    return std::make_unique<FakeSpp>(world_, sink);
  }

 private:
  const WidcommWorld::Device* Find(const BdAddress& address) {
    for (const WidcommWorld::Device& device : world_->devices)
      if (device.address == address) return &device;
    return nullptr;
  }
  std::shared_ptr<WidcommWorld> world_;
  WidcommNotifications& sink_;
  Event inquiry_ended_{Event::Mode::kManualReset};
  Notifier notifier_;
};

}  // namespace

WidcommStackFactory FakeWidcommStackFactory(std::shared_ptr<WidcommWorld> world) {
  return [world](WidcommNotifications& sink) -> std::unique_ptr<WidcommStack> {
    return std::make_unique<FakeWidcommStack>(world, sink);
  };
}

ComDeviceOpener FakeComOpener(std::shared_ptr<WidcommWorld> world) {
  return [world](const std::string& name) -> std::unique_ptr<ComDevice> {
    std::shared_ptr<ByteScript> script;
    {
      std::lock_guard<std::mutex> hold(world->lock);
      // Written directly because Call would lock the same mutex, which is already held here.
      world->calls.push_back("open " + name);
      // The number of opens before this one picks the script. With two scripts, the third open
      // gets a new empty one, whose first read already counts as the end.
      std::size_t index = world->opened_ports.size();
      world->opened_ports.push_back(name);
      // A world without scripts is one whose port does not open; the attempt has been recorded all
      // the same.
      if (world->connections.empty()) return nullptr;
      // Past the scripts, a phone that sends nothing and goes away.
      script = index < world->connections.size() ? world->connections[index]
                                                 : std::make_shared<ByteScript>();
    }
    if (!world->phone_stays) {
      // Replaces any `at_end` the test gave the script. The lock is held across Notify so that the
      // connection cannot be destroyed halfway.
      script->at_end = [] {
        std::lock_guard<std::mutex> hold(current_spp_lock);
        if (current_spp) current_spp->Notify(7, kSppStateDisconnected);
      };
    }
    return std::make_unique<FakeComDevice>(script);
  };
}

// ---- socket kind ---------------------------------------------------------------------------

void SocketWorld::Call(const std::string& call) {
  std::lock_guard<std::mutex> hold(lock);
  calls.push_back(call);
}

std::vector<std::string> SocketWorld::Calls() {
  std::lock_guard<std::mutex> hold(lock);
  return calls;
}

// "connect " counts every attempt, while a full address and service narrows it; a longer service
// name with the same beginning would be counted too.
int SocketWorld::Count(const std::string& prefix) {
  std::lock_guard<std::mutex> hold(lock);
  return static_cast<int>(std::count_if(
      calls.begin(), calls.end(),
      [&prefix](const std::string& c) { return c.compare(0, prefix.size(), prefix) == 0; }));
}

namespace {

// One value per thread, like the error code of Windows sockets: LastError must be asked on the
// thread that made the failing call.
thread_local int last_error = 0;

Bytes TextBytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

class FakeLookup final : public SocketLookup {
 public:
  explicit FakeLookup(std::vector<LookupRecord> records) : records_(std::move(records)) {}
  // A record handed out also comes with an error code, kSocketErrorFault, and not 0. The end shows
  // as kSocketNoMore, which further calls repeat.
  int Next(LookupRecord* record) override {
    if (next_ >= records_.size()) return last_error = kSocketNoMore;
    *record = records_[next_++];
    return last_error = kSocketErrorFault;
  }

 private:
  std::vector<LookupRecord> records_;
  std::size_t next_ = 0;
};

class FakeSocket final : public StreamSocket {
 public:
  explicit FakeSocket(std::shared_ptr<SocketWorld> world) : world_(std::move(world)) {
    std::lock_guard<std::mutex> hold(world_->lock);
    ++world_->sockets_open;
  }
  ~FakeSocket() override {
    std::lock_guard<std::mutex> hold(world_->lock);
    --world_->sockets_open;
  }
  bool Connect(const std::vector<std::uint8_t>& address) override {
    world_->Call("connect " + std::string(address.begin(), address.end()));
    if (world_->connect_blocks) {
      std::unique_lock<std::mutex> hold(shut_lock_);
      // The predicate also covers a Shutdown that came before the wait began.
      shut_changed_.wait(hold, [this] { return shut_.load(); });
      last_error = 10004;  // the call was interrupted
      return false;
    }
    if (!world_->connects) {
      last_error = 10061;
      return false;
    }
    std::lock_guard<std::mutex> hold(world_->lock);
    // Connects that fail return earlier and use up no number, so the first one that succeeds gets
    // the first script.
    std::size_t index = static_cast<std::size_t>(connection_count_++);
    // Applies past the scripts alone: with one script and a silent phone, the first connection
    // closes at its script's end and the second stays open.
    silent_ = index >= world_->connections.size() && world_->silent_phone;
    script_ = index < world_->connections.size() ? world_->connections[index]
                                                 : std::make_shared<ByteScript>();
    last_error = 0;
    return true;
  }
  // Needs a successful Connect first, which is what sets `script_`. It checks for a used-up script
  // itself before calling ReadScript, so a script's `at_end` plays no part for sockets.
  std::int32_t Receive(std::uint8_t* buffer, std::uint32_t max) override {
    for (;;) {
      if (shut_) return 0;
      bool used_up;
      {
        std::lock_guard<std::mutex> hold(script_->lock);
        used_up = script_->reads.empty();
      }
      if (used_up && !silent_) return 0;  // the phone closed
      if (used_up) {
        // A phone that stays and says nothing: the receive waits until the socket is shut.
        std::unique_lock<std::mutex> hold(shut_lock_);
        shut_changed_.wait(hold, [this] { return shut_.load(); });
        return 0;
      }
      std::int32_t got = ReadScript(*script_, buffer, max);
      // A 0 from here would mean that the phone closed, so an empty entry just leads to the next
      // round; a scripted failure is passed on as -1.
      if (got != 0) return got;
    }
  }
  std::int32_t Send(const std::uint8_t* data, std::uint32_t length) override {
    if (shut_ || !script_) return -1;
    std::lock_guard<std::mutex> hold(script_->lock);
    script_->writes.emplace_back(data, data + length);
    return static_cast<std::int32_t>(length);
  }
  void Shutdown() override {
    // Held while the flag changes, so a waiter that has just tested it and is about to sleep
    // cannot miss the wake-up.
    std::lock_guard<std::mutex> hold(shut_lock_);
    shut_ = true;
    shut_changed_.notify_all();
  }

  // Shared by all sockets because each connection has a socket of its own, yet the place in the
  // list of scripts must carry on.
  static std::atomic<int> connection_count_;

 private:
  std::shared_ptr<SocketWorld> world_;
  std::shared_ptr<ByteScript> script_;
  bool silent_ = false;
  std::mutex shut_lock_;
  std::condition_variable shut_changed_;
  std::atomic<bool> shut_{false};
};

std::atomic<int> FakeSocket::connection_count_{0};

class FakeSocketStackImpl final : public SocketStack {
 public:
  explicit FakeSocketStackImpl(std::shared_ptr<SocketWorld> world) : world_(std::move(world)) {
    // A new stack starts again at the first script, so just one stack should be in use at a time.
    FakeSocket::connection_count_ = 0;
  }
  bool Startup() override {
    world_->Call("startup");
    return world_->starts;
  }
  void Cleanup() override { world_->Call("cleanup"); }
  int LastError() override { return last_error; }
  std::unique_ptr<SocketLookup> BeginDeviceLookup() override {
    world_->Call("inquiry");
    if (world_->device_lookup_hook) world_->device_lookup_hook();
    if (!world_->device_lookup_begins) {
      last_error = world_->device_lookup_error;
      return nullptr;
    }
    std::vector<LookupRecord> records;
    for (const SocketWorld::Device& device : world_->devices)
      records.push_back({device.name, TextBytes(device.address)});
    return std::make_unique<FakeLookup>(std::move(records));
  }
  bool AddressToString(const std::vector<std::uint8_t>& address, std::string* text) override {
    if (!world_->address_converts) return false;
    *text = std::string(address.begin(), address.end());
    return true;
  }
  // An unknown address is no failure here: the lookup begins and its first Next reports the end.
  std::unique_ptr<SocketLookup> BeginServiceLookup(const std::string& address_text) override {
    world_->Call("services " + address_text);
    if (world_->service_lookup_hook) world_->service_lookup_hook();
    std::vector<LookupRecord> records;
    for (const SocketWorld::Device& device : world_->devices) {
      if (device.address != address_text) continue;
      for (const std::string& service : device.services)
        records.push_back({service, TextBytes(device.address + "/" + service)});
    }
    return std::make_unique<FakeLookup>(std::move(records));
  }
  std::unique_ptr<StreamSocket> CreateSocket() override {
    // Clears what the service lookup left, which is why the link logs code 0 just before it
    // connects.
    last_error = 0;
    return std::make_unique<FakeSocket>(world_);
  }
  // Advice exists for the one code the world is set to fail with; any other code gives an empty
  // text.
  std::string ErrorAdvice(int code) override {
    return code == world_->device_lookup_error ? world_->advice : std::string();
  }

 private:
  std::shared_ptr<SocketWorld> world_;
};

}  // namespace

std::unique_ptr<SocketStack> FakeSocketStack(std::shared_ptr<SocketWorld> world) {
  return std::make_unique<FakeSocketStackImpl>(std::move(world));
}

}  // namespace kavlen::testing
