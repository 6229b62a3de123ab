/*
 * Runs the phone's end of a file push as a state machine over a byte stream. Feed gathers bytes in
 * input_ and calls Step until it needs more input or the session is finished. A SEND moves the
 * phase from request to chunk header, then back and forth between header and body until DONE
 * stores the file and returns to the request phase. A failure or QUIT sets finished_, after which
 * further input is ignored.
 */
#include "tools/phone-lab/sync_service.h"

#include <cstdlib>

#include "tools/phone-lab/adb_wire.h"

namespace phonelab {
namespace {

// The file-type bits of a regular file in a Unix mode; STAT adds them to the stored permissions,
// so 0644 is reported as 0100644.
constexpr std::uint32_t kRegularFile = 0100000;

std::string Id(std::string_view bytes) {
  return Printable(bytes.substr(0, 4), 4);
}

void AppendReply(std::string* reply, const char id[4], std::uint32_t value) {
  reply->append(id, 4);
  AppendLe32(reply, value);
}

}  // namespace

// The closing slash is part of the test, so "/sdcard2/x" is not taken for shared storage.
bool SyncSession::IsWritablePath(std::string_view path) {
  return path.starts_with("/data/local/tmp/") || path.starts_with("/sdcard/");
}

void SyncSession::Fail(const std::string& message, std::string* reply,
                       std::vector<std::string>* notes) {
  AppendReply(reply, "FAIL", static_cast<std::uint32_t>(message.size()));
  reply->append(message);
  notes->push_back("sync FAIL " + message);
  finished_ = true;
  // Whatever followed the failed request is dropped, since its boundaries can no longer be relied
  // on.
  input_.clear();
}

void SyncSession::Feed(std::string_view bytes, std::string* reply,
                       std::vector<std::string>* notes) {
  // The host may still be sending DATA for a SEND that was refused; those bytes are ignored.
  if (finished_) return;
  input_.append(bytes);
  while (!finished_ && Step(reply, notes)) {
  }
}

bool SyncSession::Step(std::string* reply, std::vector<std::string>* notes) {
  const auto* in = reinterpret_cast<const unsigned char*>(input_.data());
  if (phase_ == Phase::kSendChunkBody) {
    if (input_.empty()) return false;
    // Takes what has arrived, without waiting for the whole chunk: 100 bytes arriving as 60 and 40
    // bring chunk_left_ from 100 to 40 to 0.
    const std::size_t take = std::min<std::size_t>(chunk_left_, input_.size());
    send_bytes_.append(input_, 0, take);
    input_.erase(0, take);
    chunk_left_ -= static_cast<std::uint32_t>(take);
    // Checked as the file grows, not at DONE, so an endless push cannot pile up in memory.
    if (send_bytes_.size() > PhoneState::kStorageLimit) {
      Fail("No space left on device", reply, notes);
      return false;
    }
    if (chunk_left_ == 0) phase_ = Phase::kSendChunkHeader;
    return true;
  }
  if (input_.size() < 8) return false;
  const std::string id = input_.substr(0, 4);
  // Read before any erase, because `in` points into input_.
  const std::uint32_t length = ReadLe32(in + 4);

  if (phase_ == Phase::kSendChunkHeader) {
    input_.erase(0, 8);
    if (id == "DATA") {
      if (length > kMaxDataChunk) {
        Fail("oversize data message", reply, notes);
        return false;
      }
      notes->push_back("sync DATA " + std::to_string(length));
      chunk_left_ = length;
      phase_ = Phase::kSendChunkBody;
      if (length == 0) phase_ = Phase::kSendChunkHeader;
      return true;
    }
    if (id == "DONE") {
      // In DONE the second field is no length but the file's modification time, which STAT later
      // reports.
      StoredFile file{std::move(send_bytes_), send_mode_, length};
      // The size is taken now because the file is moved away before the log line is written.
      const std::size_t size = file.bytes.size();
      send_bytes_.clear();
      phase_ = Phase::kRequest;
      if (!state_->PutFile(send_path_, std::move(file))) {
        Fail("No space left on device", reply, notes);
        return false;
      }
      AppendReply(reply, "OKAY", 0);
      notes->push_back("sync DONE " + send_path_ + ": stored " + std::to_string(size) + " bytes");
      return true;
    }
    Fail("invalid data message: expected DATA or DONE, got " + Printable(id, 4), reply, notes);
    return false;
  }

  // A request: QUIT carries no path; the others name one.
  if (id == "QUIT") {
    input_.erase(0, 8);
    notes->push_back("sync QUIT");
    finished_ = true;
    return false;
  }
  if (id != "STAT" && id != "SEND") {
    Fail("unknown sync request " + Id(id), reply, notes);
    return false;
  }
  // Checked before waiting for the path, so a huge length fails at once instead of making the
  // session buffer input for it.
  if (length > kMaxPathLength) {
    Fail("path too long", reply, notes);
    return false;
  }
  // Nothing has been consumed yet, so the next Feed reads the same header again with more bytes
  // behind it.
  if (input_.size() < 8 + static_cast<std::size_t>(length)) return false;
  std::string argument = input_.substr(8, length);
  input_.erase(0, 8 + static_cast<std::size_t>(length));

  if (id == "STAT") {
    const std::optional<StoredFile> file = state_->File(argument);
    // The reply is the id and three numbers: mode, size and time. All three are zero for a missing
    // file.
    AppendReply(reply, "STAT", file ? (kRegularFile | file->mode) : 0);
    AppendLe32(reply, file ? static_cast<std::uint32_t>(file->bytes.size()) : 0);
    AppendLe32(reply, file ? file->mtime : 0);
    notes->push_back("sync STAT " + Printable(argument) + (file ? ": exists" : ": absent"));
    return true;
  }

  // SEND "path,mode"
  std::string path = argument;
  send_mode_ = 0644;
  // The last comma is the separator, so a path may contain commas. Without one the whole text is
  // the path and the mode stays 0644.
  const std::size_t comma = argument.rfind(',');
  if (comma != std::string::npos) {
    path = argument.substr(0, comma);
    // The mode is decimal and may carry file-type bits: "33188" is 0100644, and the mask leaves
    // 0644.
    send_mode_ =
        static_cast<std::uint32_t>(std::strtoul(argument.c_str() + comma + 1, nullptr, 10)) & 07777;
  }
  if (!IsWritablePath(path)) {
    Fail("couldn't create file: Permission denied", reply, notes);
    return false;
  }
  send_path_ = path;
  send_bytes_.clear();
  phase_ = Phase::kSendChunkHeader;
  notes->push_back("sync SEND " + Printable(argument));
  return true;
}

}  // namespace phonelab
