#include "bluetooth/link_log.h"

#include <mutex>

#include "base/platform.h"

namespace kavlen {

namespace {

std::mutex folder_lock;
std::string log_folder;  // guarded by folder_lock

// Several streams of this process may append to one file at once (the WIDCOMM link's main loop
// and the stack's notifications). A stream's messages wait in its buffer and reach the file
// only in a flush or a close, taken under this lock: an appending write is a move to the end
// and a write, and on Windows another stream's write could otherwise come between the two and
// be written over. The buffer holds any message whole.
std::mutex append_lock;
constexpr std::size_t kStreamBufferSize = 16384;

std::string LogFolderOverride() {
  std::lock_guard<std::mutex> hold(folder_lock);
  return log_folder;
}

}  // namespace

std::string LinkLogPath(const std::string& program_path, const std::string& log_name) {
  std::size_t at = program_path.find("Kavlen.exe");
  if (at != std::string::npos) return program_path.substr(0, at) + log_name;
  std::size_t separator = program_path.find_last_of("/\\");
  if (separator == std::string::npos) return log_name;
  return program_path.substr(0, separator + 1) + log_name;
}

void SetLinkLogFolder(const std::string& folder) {
  std::lock_guard<std::mutex> hold(folder_lock);
  log_folder = folder;
}

void LinkLog::Open(const std::string& log_name, Mode mode) {
  Close();
  std::string folder = LogFolderOverride();
  std::string path =
      folder.empty() ? LinkLogPath(ProgramPath(), log_name) : folder + PathSeparator() + log_name;
  // Binary mode: the line ends are written as the log's format has them, whatever the
  // platform's text mode would do.
  // Every stream appends, so the lines of several writers of one file come one after the
  // other rather than over each other; a main loop first empties the file.
  if (mode == Mode::kFresh) {
    std::FILE* emptied = std::fopen(path.c_str(), "wb");
    if (!emptied) {
      failed_ = true;
      return;
    }
    std::fclose(emptied);
  }
  file_ = std::fopen(path.c_str(), "ab");
  failed_ = file_ == nullptr;
  if (file_ && std::setvbuf(file_, nullptr, _IOFBF, kStreamBufferSize) != 0) {
    std::fclose(file_);
    file_ = nullptr;
    failed_ = true;
  }
}

LinkLog& LinkLog::Text(std::string_view text) {
  if (failed_) return *this;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size() && !failed_; ++i) {
    if (i < text.size() && text[i] != '\n') continue;
    std::size_t length = i - start;
    if (length && std::fwrite(text.data() + start, 1, length, file_) != length) failed_ = true;
    if (i < text.size() && !failed_ && std::fwrite("\r\n", 1, 2, file_) != 2) failed_ = true;
    start = i + 1;
  }
  return *this;
}

LinkLog& LinkLog::Signed(std::int64_t value) {
  return Text(std::to_string(value));
}

LinkLog& LinkLog::Unsigned(std::uint64_t value) {
  return Text(std::to_string(value));
}

void LinkLog::Flush() {
  if (failed_) return;
  std::lock_guard<std::mutex> hold(append_lock);
  if (std::fflush(file_) != 0) failed_ = true;
}

void LinkLog::Close() {
  if (file_) {
    std::lock_guard<std::mutex> hold(append_lock);
    std::fclose(file_);
  }
  file_ = nullptr;
  failed_ = true;
}

}  // namespace kavlen
