#include "phone/relay_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace kavlen::phone {
namespace {

constexpr char kPrefix[] = "kavlen-relay: ";

// Writes all of `text` (one line: a single write, so that lines of several processes sharing the
// descriptor do not mix).
void WriteAll(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a log that cannot be written is not worth stopping the relay for
    at += static_cast<std::size_t>(n);
  }
}

// "2026-12-16 02:58:01 ": a file is read later, so its lines carry the time (UTC).
std::string Stamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  ::gmtime_r(&now.tv_sec, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &parts);
  return text;
}

}  // namespace

RelayLog::~RelayLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool RelayLog::OpenFolder(const std::string& folder, std::string* error) {
  const std::string path = folder + "/" + kFileName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) == 0) file_bytes_ = static_cast<std::size_t>(status.st_size);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  return true;
}

void RelayLog::Line(const std::string& text) {
  Write(text);
}

void RelayLog::Connection(const RelayKey& key, const std::string& event) {
  Write(key.Describe() + ": " + event);
}

void RelayLog::Write(const std::string& line) {
  if (sink_) {
    sink_(line);
    return;
  }
  if (fd_ < 0) {
    WriteAll(STDERR_FILENO, kPrefix + line + "\n");
    return;
  }
  const std::string text = Stamp() + line + "\n";
  if (file_bytes_ + text.size() > kMaxFileBytes) Rotate();
  WriteAll(fd_, text);
  file_bytes_ += text.size();
}

void RelayLog::Rotate() {
  const std::string old = path_ + ".1";
  ::renameat(AT_FDCWD, path_.c_str(), AT_FDCWD, old.c_str());
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  file_bytes_ = 0;
  if (fd < 0) return;  // keep writing to the old file rather than nowhere
  ::close(fd_);
  fd_ = fd;
}

}  // namespace kavlen::phone
