// A small ADB device for tests, standing behind the transport port. It answers as a current
// device does: CNXN with a banner, OKAY or CLSE to an OPEN (CLSE when arg1 is not 0), OKAY
// to every WRTE, the shell services the program uses ("pm path", "am start", "pm install",
// "rm"), the file-sync service, and "tcp:4779" once the phone application runs. Replies are
// queued as transfers and handed out one per read; with nothing queued a read times out
// (0 bytes), and after `silent_reads_before_unplug` such reads in a row it fails, as an
// unplugged device does, so that no test can wait for ever.
//
// Everything the program sends is checked (magic, data_check, payload after its header) and
// recorded. Tests may also queue raw transfers and turn the automatic answers off.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "android/adb/adb.h"
#include "android/adb/android_device.h"

namespace kavlen::test {

struct HostMessage {
  AdbMessage header;
  std::vector<std::uint8_t> payload;
  std::string PayloadText() const { return std::string(payload.begin(), payload.end()); }
};

// How a service answers an OPEN. An empty `output` list closes the stream at once.
struct ServiceScript {
  bool refuse = false;
  std::vector<std::string> output;  // one WRTE each
};

std::vector<std::uint8_t> Bytes(std::string_view text);
// A header's 24 bytes with magic and data_check filled from `payload`.
std::vector<std::uint8_t> HeaderBytes(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                                      const std::vector<std::uint8_t>& payload);

class FakeAdbDevice {
 public:
  // The transport side, as the program sees it.
  bool Write(const std::uint8_t* data, std::uint32_t length);
  bool Read(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* count);
  bool Close();

  // Script: the device.
  bool answer_automatically = true;  // false: only queued transfers are read
  std::string banner = "device::ro.product.name=lab;ro.product.model=Lab;features=shell_v2";
  std::uint32_t version = 0x01000001;
  std::uint32_t max_payload = 4096;
  int silent_reads_before_unplug = 50;
  bool close_result = true;
  bool fail_writes = false;

  // Script: the phone.
  std::set<std::string> installed;  // package names
  std::string package_in_apk = "kavlen.android.premium";
  bool app_running = false;                        // "tcp:4779" is accepted only then
  std::map<std::string, ServiceScript> overrides;  // by service name, beats the rules below
  std::string push_failure;              // non-empty: the push ends with FAIL and this text
  std::vector<std::uint8_t> stat_reply;  // non-empty: sent instead of the STAT reply

  // Raw transfers and messages, read in order before anything answered automatically.
  void QueueTransfer(std::vector<std::uint8_t> bytes);
  void QueueMessage(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                    const std::vector<std::uint8_t>& payload = {});

  // Record.
  std::vector<HostMessage> Messages() const;
  std::vector<HostMessage> MessagesOf(std::uint32_t command) const;
  std::vector<std::string> OpenedServices() const;
  std::vector<std::vector<std::uint8_t>> Transfers() const;  // every transfer written to it
  std::vector<std::uint32_t> TransferSizes() const;
  std::vector<std::string> Faults() const;  // malformed messages from the program
  std::map<std::string, std::vector<std::uint8_t>> Files() const;  // pushed, not removed
  std::vector<std::uint32_t> DeclaredDataLengths() const;
  std::vector<std::string> Started() const;  // packages started by "am start"
  int closes() const;                        // how often a transport to it was closed
  // Called for each complete message from the program, after it was recorded.
  std::function<void(const HostMessage&)> on_message;

 private:
  struct Stream {
    std::uint32_t host_id = 0;
    std::string service;
    bool sync = false;
    std::vector<std::uint8_t> sync_in;  // bytes of sync requests not yet handled
    bool receiving_file = false;
    std::string file_path;
    std::vector<std::uint8_t> file;
  };

  void Handle(const HostMessage& message);
  void Open(const HostMessage& message);
  void Queue(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
             const std::vector<std::uint8_t>& payload = {});
  void RunService(std::uint32_t id, Stream& stream);
  void FeedSync(std::uint32_t id, Stream& stream);
  std::vector<std::string> ShellOutput(const std::string& command);

  mutable std::mutex lock_;
  std::deque<std::vector<std::uint8_t>> queued_;
  std::vector<std::uint8_t> header_in_;
  AdbMessage pending_{};
  bool awaiting_payload_ = false;
  int silent_reads_ = 0;
  int closes_ = 0;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, Stream> streams_;
  std::vector<HostMessage> messages_;
  std::vector<std::vector<std::uint8_t>> transfers_;
  std::vector<std::string> faults_;
  std::map<std::string, std::vector<std::uint8_t>> files_;
  std::vector<std::uint32_t> declared_data_;
  std::vector<std::string> started_;
};

// A transport that hands every call to `device`, which outlives it.
std::unique_ptr<AndroidTransport> TransportTo(std::shared_ptr<FakeAdbDevice> device);

// A FakeAdbDevice installed as the open, connected device of the run, with fresh stream
// ids. The destructor closes it and puts the record and flags back.
class InstalledDevice {
 public:
  InstalledDevice();
  ~InstalledDevice();
  FakeAdbDevice& operator*() { return *device_; }
  FakeAdbDevice* operator->() { return device_.get(); }
  std::shared_ptr<FakeAdbDevice> shared() { return device_; }

 private:
  std::shared_ptr<FakeAdbDevice> device_;
};

// Pauses taken by the link, recorded instead of slept.
void RecordPauses();
std::vector<std::uint32_t> RecordedPauses();

}  // namespace kavlen::test
