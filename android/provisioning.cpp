// Provisioning the phone application over ADB.
//
// Bring-up tries the relay stream first; when the phone application does not accept it, the
// program probes which edition is installed ("pm path" prints something only for an
// installed package), starts it, and installs the package that ships beside the program when
// neither edition is there. Installing is ADB's file push ("sync:") followed by "pm install"
// and the removal of the pushed copy.
//
// The package is read whole before anything is sent and its measured size is declared, so
// that the device is never promised bytes the program does not have; a device left waiting
// for promised bytes would never answer, and the program would wait for that answer forever.
// Its writes are paced by the device's acknowledgements, not by the half-second reply pause
// that every other awaited write takes: the package carries the relay program for several
// processors and is megabytes long.
#include "android/provisioning.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <string>

#include "android/adb/adb.h"
#include "android/adb/android_device.h"
#include "android/relay/connection_table.h"
#include "android/relay/relay_mode.h"
#include "base/trace.h"
#include "process/ui.h"

namespace kavlen {
namespace {

// Service names, each sent with its terminating NUL.
constexpr char kRelayService[] = "tcp:4779";
constexpr char kFlowRelayService[] = "tcp:4780";
constexpr char kProbePremium[] = "shell:pm path kavlen.android.premium";
constexpr char kProbePlain[] = "shell:pm path kavlen.android";
constexpr char kStartPremium[] =
    "shell:am start -n kavlen.android.premium/kavlen.android.premium.Kavlen -a "
    "android.intent.action.MAIN -c android.intent.category.LAUNCHER";
constexpr char kStartPlain[] =
    "shell:am start -n kavlen.android/kavlen.android.Kavlen -a android.intent.action.MAIN -c "
    "android.intent.category.LAUNCHER";
constexpr char kSyncService[] = "sync:";
constexpr char kInstallCommand[] = "shell:pm install /data/local/tmp/Kavlen_Android.apk";
constexpr char kRemoveCommand[] = "shell:rm /data/local/tmp/Kavlen_Android.apk";

static_assert(sizeof kRelayService == 9);
static_assert(sizeof kProbePremium == 37);
static_assert(sizeof kProbePlain == 29);
static_assert(sizeof kStartPremium == 137);
static_assert(sizeof kStartPlain == 121);
static_assert(sizeof kSyncService == 6);
static_assert(sizeof kInstallCommand == 52);
static_assert(sizeof kRemoveCommand == 44);

// The file-sync protocol: four-letter ids, then unsigned 32-bit little-endian numbers.
constexpr std::string_view kRemotePath = "/data/local/tmp/Kavlen_Android.apk";
constexpr std::string_view kRemotePathAndMode = "/data/local/tmp/Kavlen_Android.apk,33206";
constexpr std::uint32_t kPushedFileTime = 1309966346;  // 0x4E14800A
constexpr std::uint32_t kSyncRegularFile = 0100000;    // the file type in a SEND's mode
// The sync service takes at most this many bytes in one DATA chunk.
constexpr std::uint32_t kSyncDataMax = 65536;
constexpr std::uint32_t kUploadWrite = 4096;
constexpr std::size_t kReplyCapacity = 4096;

constexpr char kPackageUnreadable[] = "Could not read Kavlen_Android.apk, please reinstall Kavlen.";

void Append32(std::vector<std::uint8_t>* out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out->push_back(static_cast<std::uint8_t>(value >> shift));
}

void AppendText(std::vector<std::uint8_t>* out, std::string_view text) {
  out->insert(out->end(), text.begin(), text.end());
}

void AppendBlock(std::vector<std::uint8_t>* out, std::string_view id, std::uint32_t value) {
  AppendText(out, id);
  Append32(out, value);
}

std::vector<std::uint8_t> StatRequest() {
  std::vector<std::uint8_t> block;
  AppendBlock(&block, "STAT", static_cast<std::uint32_t>(kRemotePath.size()));
  AppendText(&block, kRemotePath);
  return block;
}

bool Open(const char* service, std::size_t size) {
  return AdbOpenStream(reinterpret_cast<const std::uint8_t*>(service),
                       static_cast<std::uint32_t>(size));
}

template <std::size_t N>
bool Open(const char (&service)[N]) {
  return Open(service, N);
}

void Drain() {
  AdbCollectOutput(false);
}

// Sync replies, gathered message by message into a fixed buffer; what does not fit is
// dropped.
class SyncReply {
 public:
  void Clear() { size_ = 0; }
  bool Full() const { return size_ == bytes_.size(); }
  void Append(const std::vector<std::uint8_t>& output) {
    std::size_t n = std::min(output.size(), bytes_.size() - size_);
    std::copy_n(output.begin(), n, bytes_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += n;
  }
  bool StartsWith(std::string_view marker) const {
    return size_ >= marker.size() && std::equal(marker.begin(), marker.end(), bytes_.begin());
  }
  bool Contains(std::string_view marker) const {
    auto end = bytes_.begin() + static_cast<std::ptrdiff_t>(size_);
    return std::search(bytes_.begin(), end, marker.begin(), marker.end()) != end;
  }

 private:
  std::array<std::uint8_t, kReplyCapacity> bytes_{};
  std::size_t size_ = 0;
};

// Collects the stream's messages one at a time until the gathered bytes hold one of the
// markers, the stream ends (an empty output), or the buffer is full.
void AwaitSyncReply(SyncReply* reply, std::initializer_list<std::string_view> markers) {
  for (;;) {
    std::vector<std::uint8_t> output = AdbCollectOutput(true);
    if (output.empty()) return;
    reply->Append(output);
    for (std::string_view marker : markers)
      if (reply->Contains(marker)) return;
    if (reply->Full()) return;
  }
}

// A write the device did not acknowledge does not stop an upload: the push result says whether
// the file arrived. Each write waits for the device's OKAY (one write in flight, as ADB
// requires) but not for the fixed reply pause: at half a second a write, a package of a few
// megabytes would take many minutes.
void UploadWrites(const std::vector<std::vector<std::uint8_t>>& writes) {
  for (const std::vector<std::uint8_t>& write : writes)
    AdbWriteAwaitOkayUnpaused(write.data(), static_cast<std::uint32_t>(write.size()));
}

// The whole package, or false when it cannot be opened, measured or read to its end.
bool ReadPackage(const std::string& path, std::vector<std::uint8_t>* package) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return false;
  std::streamoff size = file.tellg();
  if (size < 0 || !file.seekg(0)) return false;
  package->resize(static_cast<std::size_t>(size));
  if (size > 0 && !file.read(reinterpret_cast<char*>(package->data()), size)) return false;
  return file.gcount() == size || size == 0;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> BuildFileUpload(std::string_view path_and_mode,
                                                       const std::vector<std::uint8_t>& file) {
  // Everything before the done block, as one byte stream.
  std::vector<std::uint8_t> stream;
  AppendBlock(&stream, "SEND", static_cast<std::uint32_t>(path_and_mode.size()));
  AppendText(&stream, path_and_mode);
  std::size_t offset = 0;
  do {
    std::size_t chunk = std::min<std::size_t>(file.size() - offset, kSyncDataMax);
    AppendBlock(&stream, "DATA", static_cast<std::uint32_t>(chunk));
    stream.insert(stream.end(), file.begin() + static_cast<std::ptrdiff_t>(offset),
                  file.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
    offset += chunk;
  } while (offset < file.size());

  std::vector<std::vector<std::uint8_t>> writes;
  for (std::size_t at = 0; at < stream.size(); at += kUploadWrite) {
    std::size_t n = std::min<std::size_t>(kUploadWrite, stream.size() - at);
    writes.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  std::vector<std::uint8_t> done;
  AppendBlock(&done, "DONE", kPushedFileTime);
  if (writes.back().size() + done.size() <= kUploadWrite)
    writes.back().insert(writes.back().end(), done.begin(), done.end());
  else
    writes.push_back(done);
  return writes;
}

std::vector<std::vector<std::uint8_t>> BuildPackageUpload(
    const std::vector<std::uint8_t>& package) {
  return BuildFileUpload(kRemotePathAndMode, package);
}

bool PushFile(std::string_view remote_path, std::uint32_t mode,
              const std::vector<std::uint8_t>& file) {
  if (!Open(kSyncService)) return false;
  std::string path_and_mode(remote_path);
  path_and_mode += "," + std::to_string(kSyncRegularFile | (mode & 07777));
  UploadWrites(BuildFileUpload(path_and_mode, file));
  SyncReply reply;
  AwaitSyncReply(&reply, {"OKAY", "FAIL"});
  const bool stored = reply.StartsWith("OKAY");
  std::vector<std::uint8_t> quit;
  AppendBlock(&quit, "QUIT", 0);
  AdbWrite(quit.data(), static_cast<std::uint32_t>(quit.size()));
  Drain();
  return stored;
}

bool OpenRelayStream() {
  // Throughput mode asks for the flow-controlled stream first; a phone application without it
  // answers CLSE, and the relay goes on as it always did.
  if (ThroughputMode() && Open(kFlowRelayService)) {
    SetFlowControlledStream(true);
    NoteRelayStreamOpened();
    return true;
  }
  SetFlowControlledStream(false);
  if (!Open(kRelayService)) return false;
  NoteRelayStreamOpened();
  return true;
}

bool ProbeAndStartApp() {
  if (!Open(kProbePremium)) return false;
  if (!AdbCollectOutput(false).empty()) {
    if (Open(kStartPremium)) Drain();
    return true;
  }
  if (!Open(kProbePlain)) return false;
  if (AdbCollectOutput(false).empty()) return false;
  if (Open(kStartPlain)) Drain();
  return true;
}

bool StartPremiumApp() {
  if (!Open(kStartPremium)) return false;
  Drain();
  return true;
}

bool InstallApp() {
  std::string path = AndroidFilePath(kAndroidPackageFile);
  std::vector<std::uint8_t> package;
  if (!ReadPackage(path, &package)) {
    TraceF("InstallApp could not read %s\r\n", path.c_str());
    // The user must act on this, and the link's next status would replace the status line at
    // once: the text stays as the status and is shown in a box as well, which a user at the
    // terminal dismisses.
    ShowStatus(kPackageUnreadable);
    ShowMessageBox(kPackageUnreadable, "Error");
    return false;
  }

  if (!Open(kSyncService)) return false;
  std::vector<std::uint8_t> stat = StatRequest();
  if (!AdbWriteAwaitOkay(stat.data(), static_cast<std::uint32_t>(stat.size()))) return false;
  SyncReply reply;
  AwaitSyncReply(&reply, {"STAT"});

  UploadWrites(BuildPackageUpload(package));

  // The push ends with OKAY, or with FAIL and a reason; after either the device waits for
  // the next request, so nothing more will come to wait for.
  reply.Clear();
  AwaitSyncReply(&reply, {"OKAY", "FAIL"});

  std::vector<std::uint8_t> quit;
  AppendBlock(&quit, "QUIT", 0);
  AdbWrite(quit.data(), static_cast<std::uint32_t>(quit.size()));
  Drain();

  if (!Open(kInstallCommand)) return false;
  Drain();  // returns when the installation has finished
  if (Open(kRemoveCommand)) Drain();
  return true;
}

}  // namespace kavlen
