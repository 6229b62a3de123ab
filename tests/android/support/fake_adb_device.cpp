/*
 * Plays the device end of an ADB link in memory. Transfers written by the program are paired into
 * header and payload, recorded and passed to Handle, which queues replies; Read hands them out
 * from the same queue that tests fill. Open decides whether a service is accepted, and a sync
 * stream collects its input until FeedSync can parse whole requests. lock_ guards queue, streams
 * and records, and the private methods defined here expect it to be held. Malformed input is noted
 * as a fault while the write still succeeds, so a test has to ask Faults().
 */
#include "tests/android/support/fake_adb_device.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kavlen::test {
namespace {

// Reads four bytes without a check, so the caller makes sure they are there. Bytes 78 56 34 12
// give 0x12345678.
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLe32(std::vector<std::uint8_t>* out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out->push_back(static_cast<std::uint8_t>(value >> shift));
}

// For FAIL `value` is the text's length, for STAT the file mode. Nothing here ties `value` to
// `text`, so the caller keeps them in step.
std::vector<std::uint8_t> SyncBlock(std::string_view id, std::uint32_t value,
                                    std::string_view text = {}) {
  std::vector<std::uint8_t> block(id.begin(), id.end());
  PutLe32(&block, value);
  block.insert(block.end(), text.begin(), text.end());
  return block;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The closed flag belongs to the transport, not the device, so closing one transport leaves others
// to the same device working. It is atomic because Close may come from another thread than Read or
// Write.
class ForwardingTransport : public AndroidTransport {
 public:
  explicit ForwardingTransport(std::shared_ptr<FakeAdbDevice> device)
      : device_(std::move(device)) {}
  bool Write(const std::uint8_t* data, std::uint32_t length) override {
    return !closed_ && device_->Write(data, length);
  }
  bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) override {
    *count = 0;
    return !closed_ && device_->Read(buffer, length, count);
  }
  bool Close() override {
    closed_ = true;
    return device_->Close();
  }

 private:
  std::shared_ptr<FakeAdbDevice> device_;
  std::atomic<bool> closed_{false};
};

std::mutex pause_lock;
std::vector<std::uint32_t> pauses;

void RecordPause(std::uint32_t ms) {
  std::lock_guard<std::mutex> hold(pause_lock);
  pauses.push_back(ms);
}

}  // namespace

std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// data_check is the plain sum of the payload bytes: 01 02 03 gives length 3 and check 6. An empty
// payload gives 0 for both.
std::vector<std::uint8_t> HeaderBytes(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                                      const std::vector<std::uint8_t>& payload) {
  std::uint32_t check = 0;
  for (std::uint8_t b : payload) check += b;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t v : {command, arg0, arg1, static_cast<std::uint32_t>(payload.size()), check,
                          command ^ 0xFFFFFFFFu})
    PutLe32(&bytes, v);
  return bytes;
}

// Expects one transfer per call: a header, then its payload if data_length is not 0. A header with
// length 0 is a complete message at once; otherwise it waits in pending_ for the next transfer.
bool FakeAdbDevice::Write(const std::uint8_t* data, std::uint32_t length) {
  std::function<void(const HostMessage&)> observer;
  HostMessage done;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (fail_writes) return false;
    transfers_.emplace_back(data, data + length);
    if (!awaiting_payload_) {
      // The odd transfer is dropped and the next one is again taken as a header. Returning true
      // keeps the link up.
      if (length != kAdbHeaderSize) {
        faults_.push_back("a transfer of " + std::to_string(length) +
                          " bytes where a header was due");
        return true;
      }
      pending_ = DecodeAdbHeader(data);
      if (pending_.magic != (pending_.command ^ 0xFFFFFFFFu)) faults_.push_back("bad magic");
      if (pending_.data_length != 0) {
        awaiting_payload_ = true;
        return true;
      }
      done.header = pending_;
    } else {
      // Cleared whatever the payload's size, so the next transfer counts as a header again. The
      // message keeps the bytes that really came.
      awaiting_payload_ = false;
      if (length != pending_.data_length)
        faults_.push_back("payload of " + std::to_string(length) + " bytes, header said " +
                          std::to_string(pending_.data_length));
      done.header = pending_;
      done.payload.assign(data, data + length);
      if (AdbDataCheck(data, length) != pending_.data_check) faults_.push_back("bad data_check");
    }
    messages_.push_back(done);
    // Automatic replies are queued before the observer runs, so what the observer queues is read
    // after them.
    Handle(done);
    // Copied under the lock but called after its release: the observer may call back into the
    // device, and lock_ is not recursive.
    observer = on_message;
  }
  if (observer) observer(done);
  return true;
}

bool FakeAdbDevice::Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count) {
  std::lock_guard<std::mutex> hold(lock_);
  *count = 0;
  // With the default of 50, silent reads 1 to 50 return true with a count of 0 and the 51st
  // returns false. A queued transfer starts the count again.
  if (queued_.empty()) {
    // Nothing to send: the read times out. A device silent for long is taken as gone.
    return ++silent_reads_ <= silent_reads_before_unplug;
  }
  silent_reads_ = 0;
  std::vector<std::uint8_t>& transfer = queued_.front();
  std::size_t n = std::min<std::size_t>(length, transfer.size());
  std::memcpy(buffer, transfer.data(), n);
  if (n < transfer.size())
    transfer.erase(transfer.begin(), transfer.begin() + static_cast<std::ptrdiff_t>(n));
  else
    queued_.pop_front();
  *count = static_cast<std::uint32_t>(n);
  return true;
}

bool FakeAdbDevice::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  ++closes_;
  return close_result;
}

void FakeAdbDevice::QueueTransfer(std::vector<std::uint8_t> bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  queued_.push_back(std::move(bytes));
}

void FakeAdbDevice::QueueMessage(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                                 const std::vector<std::uint8_t>& payload) {
  std::lock_guard<std::mutex> hold(lock_);
  Queue(command, arg0, arg1, payload);
}

void FakeAdbDevice::Queue(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                          const std::vector<std::uint8_t>& payload) {
  queued_.push_back(HeaderBytes(command, arg0, arg1, payload));
  // An empty transfer would reach the reader as a count of 0, just like a timed-out read.
  if (!payload.empty()) queued_.push_back(payload);
}

void FakeAdbDevice::Handle(const HostMessage& message) {
  if (!answer_automatically) return;
  const AdbMessage& h = message.header;
  switch (h.command) {
    case kAdbCnxn:
      Queue(kAdbCnxn, version, max_payload, Bytes(banner));
      return;
    case kAdbOpen:
      Open(message);
      return;
    case kAdbWrte: {
      // In a message from the host arg1 is the device's stream id, the key of streams_, and arg0
      // the host's own. Shell and scripted streams are closed within Open and never enter the map,
      // so a WRTE to one is a fault.
      auto it = streams_.find(h.arg1);
      if (it == streams_.end()) {
        faults_.push_back("WRTE to stream " + std::to_string(h.arg1) + " that is not open");
        return;
      }
      if (message.payload.size() > max_payload) faults_.push_back("WRTE over the maximum payload");
      // Queued ahead of the sync replies, so the host sees its write acknowledged before the
      // answer to it.
      Queue(kAdbOkay, it->first, h.arg0);
      if (it->second.sync) {
        it->second.sync_in.insert(it->second.sync_in.end(), message.payload.begin(),
                                  message.payload.end());
        // Must stay the last use of `it`, because a QUIT erases the stream from the map.
        FeedSync(it->first, it->second);
      }
      return;
    }
    case kAdbClse:
      streams_.erase(h.arg1);
      return;
    default:
      return;
  }
}

// A non-zero arg1 is refused first, then an override decides alone, and the built-in services come
// last. A refusal is a CLSE with arg0 0 and uses up no stream id.
void FakeAdbDevice::Open(const HostMessage& message) {
  const AdbMessage& h = message.header;
  std::string service = message.PayloadText();
  if (service.empty() || service.back() != '\0')
    faults_.push_back("service name without its NUL");
  else
    service.pop_back();
  if (h.arg1 != 0) {  // a current device refuses an OPEN that names a device stream
    Queue(kAdbClse, 0, h.arg0);
    return;
  }
  Stream stream;
  stream.host_id = h.arg0;
  stream.service = service;
  auto script = overrides.find(service);
  if (script != overrides.end() && script->second.refuse) {
    Queue(kAdbClse, 0, h.arg0);
    return;
  }
  if (script == overrides.end()) {
    if (service == "tcp:4779" && !app_running) {
      Queue(kAdbClse, 0, h.arg0);
      return;
    }
    if (service != "tcp:4779" && service != "sync:" && !StartsWith(service, "shell:")) {
      Queue(kAdbClse, 0, h.arg0);
      return;
    }
  }
  std::uint32_t id = next_id_++;
  stream.sync = script == overrides.end() && service == "sync:";
  Queue(kAdbOkay, id, h.arg0);
  // These two stay open for later WRTEs. For the others the whole answer is queued now, OKAY, one
  // WRTE per piece and CLSE, without waiting for the host's OKAYs.
  if (script == overrides.end() && (service == "tcp:4779" || stream.sync)) {
    streams_[id] = stream;
    return;
  }
  std::vector<std::string> output =
      script != overrides.end() ? script->second.output : ShellOutput(service.substr(6));
  for (const std::string& piece : output) Queue(kAdbWrte, id, h.arg0, Bytes(piece));
  Queue(kAdbClse, id, h.arg0);
}

// Commands change the phone as well as answer: a pushed file lets "pm install" succeed, which adds
// package_in_apk to `installed`, which "am start" needs before it opens "tcp:4779".
std::vector<std::string> FakeAdbDevice::ShellOutput(const std::string& command) {
  if (StartsWith(command, "pm path ")) {
    std::string package = command.substr(8);
    if (!installed.count(package)) return {};
    return {"package:/data/app/" + package + "/base.apk\n"};
  }
  if (StartsWith(command, "am start -n ")) {
    // In "am start -n a.b/.Main" the slash is at 15, and 15 - 12 = 3 characters give "a.b". With
    // no slash the count is huge and substr takes the rest.
    std::string package = command.substr(12, command.find('/') - 12);
    if (!installed.count(package)) return {"Error: Activity class does not exist.\n"};
    started_.push_back(package);
    app_running = true;
    return {"Starting: Intent { act=android.intent.action.MAIN }\n"};
  }
  if (StartsWith(command, "pm install ")) {
    if (!files_.count(command.substr(11))) return {"Failure [INSTALL_FAILED_INVALID_URI]\n"};
    installed.insert(package_in_apk);
    return {"Success\n"};
  }
  if (StartsWith(command, "rm ")) {
    files_.erase(command.substr(3));
    return {};
  }
  return {"/system/bin/sh: " + command + ": not found\n"};
}

// Works through the whole requests in sync_in and leaves a partial one for the next WRTE, as the
// two need not share boundaries. A request is a four-letter id and a 32-bit value, which for DATA,
// STAT and SEND is the length of what follows.
void FakeAdbDevice::FeedSync(std::uint32_t id, Stream& stream) {
  std::vector<std::uint8_t>& in = stream.sync_in;
  auto reply = [&](const std::vector<std::uint8_t>& bytes) {
    // Cuts a reply at max_payload: 10000 bytes at 4096 go out as 4096, 4096 and 1808. The step
    // must be above 0.
    for (std::size_t at = 0; at < bytes.size(); at += max_payload) {
      std::size_t n = std::min<std::size_t>(max_payload, bytes.size() - at);
      Queue(kAdbWrte, id, stream.host_id,
            std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
  };
  auto consume = [&](std::size_t n) {
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
  };
  while (in.size() >= 8) {
    std::string request(in.begin(), in.begin() + 4);
    std::uint32_t value = Le32(in.data() + 4);
    if (stream.receiving_file) {
      if (request == "DATA") {
        // The 64-bit sum keeps a value near 4 GiB from wrapping and passing as complete. Nothing
        // is consumed yet, so the same header is read again when more bytes arrive.
        if (in.size() < 8ull + value) return;
        stream.file.insert(stream.file.end(), in.begin() + 8, in.begin() + 8 + value);
        declared_data_.push_back(value);
        consume(8ull + value);
      } else if (request == "DONE") {
        consume(8);
        stream.receiving_file = false;
        if (push_failure.empty()) {
          // Stored at DONE and not before, so an unfinished or failed push leaves files_ as it
          // was.
          files_[stream.file_path] = stream.file;
          reply(SyncBlock("OKAY", 0));
        } else {
          reply(SyncBlock("FAIL", static_cast<std::uint32_t>(push_failure.size()), push_failure));
        }
      } else {
        faults_.push_back("sync: " + request + " inside a file");
        in.clear();
        return;
      }
      continue;
    }
    if (request == "QUIT") {
      consume(8);
      Queue(kAdbClse, id, stream.host_id);
      // Comes after the CLSE, which needs host_id. `in` is gone too, hence the return.
      streams_.erase(id);  // `stream` is gone now
      return;
    }
    if (request != "STAT" && request != "SEND") {
      faults_.push_back("sync: unknown request " + request);
      in.clear();
      return;
    }
    if (in.size() < 8ull + value) return;
    std::string argument(in.begin() + 8, in.begin() + 8 + value);
    consume(8ull + value);
    if (request == "STAT") {
      if (!stat_reply.empty()) {
        reply(stat_reply);
        continue;
      }
      auto file = files_.find(argument);
      // The reply is 16 bytes: id, mode, size and time. A missing file is answered with zeros, not
      // FAIL; 0100644 is octal for a regular file with rw-r--r--.
      std::vector<std::uint8_t> answer = SyncBlock("STAT", file == files_.end() ? 0 : 0100644);
      PutLe32(&answer, file == files_.end() ? 0 : static_cast<std::uint32_t>(file->second.size()));
      PutLe32(&answer, 0);
      reply(answer);
    } else {
      stream.receiving_file = true;
      // The argument is "path,mode". Cutting at the last comma keeps commas in the path:
      // "/data/a,b.apk,420" gives "/data/a,b.apk".
      stream.file_path = argument.substr(0, argument.rfind(','));
      stream.file.clear();
    }
  }
}

std::vector<HostMessage> FakeAdbDevice::Messages() const {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_;
}

// Messages() takes lock_ itself, so it must not be held here.
std::vector<HostMessage> FakeAdbDevice::MessagesOf(std::uint32_t command) const {
  std::vector<HostMessage> all = Messages();
  std::vector<HostMessage> chosen;
  for (const HostMessage& m : all)
    if (m.header.command == command) chosen.push_back(m);
  return chosen;
}

std::vector<std::string> FakeAdbDevice::OpenedServices() const {
  std::vector<std::string> services;
  for (const HostMessage& m : MessagesOf(kAdbOpen)) {
    std::string name = m.PayloadText();
    if (!name.empty() && name.back() == '\0') name.pop_back();
    services.push_back(name);
  }
  return services;
}

std::vector<std::vector<std::uint8_t>> FakeAdbDevice::Transfers() const {
  std::lock_guard<std::mutex> hold(lock_);
  return transfers_;
}

std::vector<std::uint32_t> FakeAdbDevice::TransferSizes() const {
  std::vector<std::uint32_t> sizes;
  for (const std::vector<std::uint8_t>& t : Transfers())
    sizes.push_back(static_cast<std::uint32_t>(t.size()));
  return sizes;
}

std::vector<std::string> FakeAdbDevice::Faults() const {
  std::lock_guard<std::mutex> hold(lock_);
  // An open header is reported in the copy alone, since its payload may still arrive and then no
  // fault should remain.
  std::vector<std::string> faults = faults_;
  if (awaiting_payload_) faults.push_back("a header without its payload");
  return faults;
}

std::map<std::string, std::vector<std::uint8_t>> FakeAdbDevice::Files() const {
  std::lock_guard<std::mutex> hold(lock_);
  return files_;
}

std::vector<std::uint32_t> FakeAdbDevice::DeclaredDataLengths() const {
  std::lock_guard<std::mutex> hold(lock_);
  return declared_data_;
}

std::vector<std::string> FakeAdbDevice::Started() const {
  std::lock_guard<std::mutex> hold(lock_);
  return started_;
}

int FakeAdbDevice::closes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return closes_;
}

std::unique_ptr<AndroidTransport> TransportTo(std::shared_ptr<FakeAdbDevice> device) {
  return std::make_unique<ForwardingTransport>(std::move(device));
}

// Sets the flags directly, so no CNXN exchange takes place. The reset comes first, or it would
// undo the transport and flags set after it.
InstalledDevice::InstalledDevice() : device_(std::make_shared<FakeAdbDevice>()) {
  ResetAndroidDevice();
  AndroidDevice.transport = TransportTo(device_);
  AndroidDeviceOpen = true;
  AdbConnected = true;
}

InstalledDevice::~InstalledDevice() {
  ResetAndroidDevice();
}

void RecordPauses() {
  {
    std::lock_guard<std::mutex> hold(pause_lock);
    pauses.clear();
  }
  SetAndroidPause(&RecordPause);
}

std::vector<std::uint32_t> RecordedPauses() {
  std::lock_guard<std::mutex> hold(pause_lock);
  return pauses;
}

}  // namespace kavlen::test
