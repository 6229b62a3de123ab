#include "android/shell_relay.h"

#include <fstream>
#include <iterator>

#include "android/adb/adb.h"
#include "android/adb/android_device.h"
#include "android/package_entry.h"
#include "android/provisioning.h"
#include "base/trace.h"
#include "process/ui.h"

namespace kavlen {
namespace {

constexpr char kStartingText[] = "Starting Kavlen's relay on your Android";
constexpr char kNoAbiText[] = "Your Android did not tell its processor type, retrying.";
constexpr char kPushFailedText[] = "Could not copy Kavlen's relay to your Android, retrying.";

// An ABI's name as Android gives it ("arm64-v8a", "x86_64"): it becomes part of a path here, so
// nothing else is taken.
bool IsAbiName(std::string_view abi) {
  if (abi.empty() || abi.size() > 32) return false;
  for (char c : abi) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

template <std::size_t N>
bool Open(const char (&service)[N]) {
  return AdbOpenStream(reinterpret_cast<const std::uint8_t*>(service), N);
}

// "getprop" prints the value and a line end; an unknown property prints an empty line.
std::string Trimmed(const std::vector<std::uint8_t>& output) {
  std::string text(output.begin(), output.end());
  const auto space = [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; };
  while (!text.empty() && space(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  return text.substr(start);
}

}  // namespace

bool FindRelayProgram(std::string_view abi, std::vector<std::uint8_t>* program,
                      std::string* source) {
  if (!IsAbiName(abi)) return false;
  const std::string entry = "lib/" + std::string(abi) + "/libkavlenrelay.so";
  const std::string package_path = AndroidFilePath(kAndroidPackageFile);
  std::vector<std::uint8_t> package;
  if (ReadWholeFile(package_path, &package)) {
    const PackageEntry found = ReadStoredEntry(package, entry, program);
    if (found == PackageEntry::kFound) {
      *source = package_path + ":" + entry;
      return true;
    }
    if (found != PackageEntry::kMissing)
      TraceF("FindRelayProgram: %s in %s cannot be read (%s)\r\n", entry.c_str(),
             package_path.c_str(), found == PackageEntry::kCompressed ? "compressed" : "malformed");
  }
  // A build tree holds the relays beside the program's folder: build/bin, build/phone/ABI.
  const std::string built = AndroidFilePath("../phone/" + std::string(abi) + "/kavlen-relay");
  if (ReadWholeFile(built, program) && !program->empty()) {
    *source = built;
    return true;
  }
  return false;
}

bool StartShellRelay() {
  ShowStatus(kStartingText);
  if (!Open(kShellRelayAbiCommand)) return false;
  const std::string abi = Trimmed(AdbCollectOutput(false));
  if (abi.empty()) {
    TraceF("StartShellRelay: no ABI from getprop\r\n");
    ShowStatus(kNoAbiText);
    return false;
  }

  std::vector<std::uint8_t> program;
  std::string source;
  if (!FindRelayProgram(abi, &program, &source)) {
    // Only a new package (or build) helps: the user must act.
    const std::string text = "Kavlen has no relay for your Android's processor (" +
                             (IsAbiName(abi) ? abi : std::string("unknown")) +
                             "), please reinstall Kavlen.";
    TraceF("StartShellRelay: no relay for \"%s\"\r\n", abi.c_str());
    ShowStatus(text);
    ShowMessageBox(text, "Error");
    return false;
  }
  TraceF("StartShellRelay: %s for %s (%u bytes)\r\n", source.c_str(), abi.c_str(),
         static_cast<unsigned>(program.size()));

  if (!PushFile(kShellRelayPath, kShellRelayMode, program)) {
    TraceF("StartShellRelay: the push to %s failed\r\n", std::string(kShellRelayPath).c_str());
    ShowStatus(kPushFailedText);
    return false;
  }
  // The push asked for the mode already; a device that kept an older file's mode is told again.
  if (Open(kShellRelayChmodCommand)) AdbCollectOutput(false);
  if (!Open(kShellRelayStartCommand)) return false;
  // The shell ends as soon as the relay is in the background.
  AdbCollectOutput(false);
  return true;
}

}  // namespace kavlen
