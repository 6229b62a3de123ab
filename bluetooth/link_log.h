// LinkLog: a Bluetooth link's plain-text diagnostic log beside the program ("BluetoothLog.txt"
// for the socket link, "BroadcomLog.txt" for the WIDCOMM link). Messages are written back to
// back, a line ending only where a message's own text ends with "\n"; each "\n" reaches the
// file as a carriage return and a line feed on every platform. No time stamps, no levels.
//
// A log that cannot be opened, or whose write or flush failed once, stays failed: every later
// write does nothing and the link goes on, reporting nothing. Each stream belongs to the
// thread that opened it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kavlen {

inline constexpr const char* kSocketLinkLogName = "BluetoothLog.txt";
inline constexpr const char* kWidcommLinkLogName = "BroadcomLog.txt";

// Where the logs go: the text of the program's own path from its first "Kavlen.exe" on is
// replaced by the log's name; a program of another name gets the log in its folder.
std::string LinkLogPath(const std::string& program_path, const std::string& log_name);

// Tests put the logs in a folder of their own; empty: beside the program.
void SetLinkLogFolder(const std::string& folder);

class LinkLog {
 public:
  enum class Mode {
    kFresh,   // a link's main loop: the file is created, or emptied when present
    kAppend,  // the other writers of the same file: their lines go after what is there
  };

  LinkLog() = default;
  explicit LinkLog(const std::string& log_name, Mode mode = Mode::kFresh) { Open(log_name, mode); }
  ~LinkLog() { Close(); }
  LinkLog(const LinkLog&) = delete;
  LinkLog& operator=(const LinkLog&) = delete;

  void Open(const std::string& log_name, Mode mode = Mode::kFresh);
  LinkLog& Text(std::string_view text);
  LinkLog& Signed(std::int64_t value);
  LinkLog& Unsigned(std::uint64_t value);
  // Puts what was written into the file before the link goes on.
  void Flush();
  void Close();

  // One message: its pieces, then a flush.
  void Line(std::string_view text) { Text(text).Flush(); }

  bool is_open() const { return file_ != nullptr; }
  bool failed() const { return failed_; }

 private:
  std::FILE* file_ = nullptr;
  bool failed_ = true;
};

}  // namespace kavlen
