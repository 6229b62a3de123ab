// The device side of the file-sync protocol ("sync:"): requests of an id and a length, then
// for SEND a run of DATA chunks closed by DONE. Requests arrive as a byte stream and may be
// cut anywhere by the ADB messages that carry them, so the session parses incrementally.
//
// Supported: STAT, SEND (with DATA and DONE), QUIT. Anything else fails the session the way
// a device does: a FAIL reply, then the stream ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/phone-lab/phone_state.h"

namespace phonelab {

class SyncSession {
 public:
  static constexpr std::uint32_t kMaxPathLength = 1024;
  static constexpr std::uint32_t kMaxDataChunk = 64 * 1024;

  explicit SyncSession(PhoneState* state) : state_(state) {}

  // Consumes bytes from the host. Replies go to `reply`; one log line per request to `notes`.
  void Feed(std::string_view bytes, std::string* reply, std::vector<std::string>* notes);

  // True once QUIT arrived or a request failed: the stream should end after the reply.
  bool finished() const { return finished_; }

  // Where pushes may go on the phone: the shell's temporary folder and shared storage.
  static bool IsWritablePath(std::string_view path);

 private:
  enum class Phase { kRequest, kSendChunkHeader, kSendChunkBody };

  void Fail(const std::string& message, std::string* reply, std::vector<std::string>* notes);
  // Handles one complete request; false when more bytes are needed.
  bool Step(std::string* reply, std::vector<std::string>* notes);

  PhoneState* state_;
  Phase phase_ = Phase::kRequest;
  std::string input_;      // bytes received and not yet consumed
  std::string send_path_;  // the file of the SEND in progress
  std::uint32_t send_mode_ = 0;
  std::string send_bytes_;  // what the DATA chunks carried so far
  std::uint32_t chunk_left_ = 0;
  bool finished_ = false;
};

}  // namespace phonelab
