/*
 * Checks service definitions and turns them, and the exchanges on the control socket, into text
 * and back. Parsing is strict: text that breaks a rule gives nothing rather than a partly filled
 * result. A stored definition goes through CheckServiceDefinition again after it is read, so an
 * edited file must meet the same rules as a new registration. The Format functions check nothing
 * themselves, so a definition has to pass CheckServiceDefinition before it is written. The
 * functions share no state.
 */
#include "adapter/service_registry.h"

#include <vector>

namespace kavlen {
namespace {

// Spelled out as ASCII ranges, so the locale plays no part. Dots and slashes are left out, which
// rules out names such as "..".
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Stored and spoken texts are lines: a control character would split or garble them.
bool HasControlChar(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast, every UTF-8 letter
    // outside ASCII would count as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Takes off one '\n' at most: "query\n\n" keeps its second one and then matches no form.
std::string_view TrimNewline(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// Splits on single spaces; an empty word (two spaces, a leading or trailing space) makes
// the whole line malformed.
std::optional<std::vector<std::string_view>> Words(std::string_view line) {
  // The words are views into the caller's line and are valid only as long as its text is.
  std::vector<std::string_view> words;
  for (;;) {
    std::size_t space = line.find(' ');
    // With no space left, find gives npos and substr takes the whole rest: "control 200" yields
    // "control", then "200".
    std::string_view word = line.substr(0, space);
    if (word.empty()) return std::nullopt;
    words.push_back(word);
    if (space == std::string_view::npos) return words;
    line.remove_prefix(space + 1);
  }
}

}  // namespace

std::optional<std::uint32_t> ParseDecimal(std::string_view text) {
  // Ten digits make at most 9999999999, so the 64-bit sum cannot overflow before the range check
  // below. Leading zeros pass: "0128" is 128.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool IsPlainServiceName(std::string_view name) {
  if (name.empty() || name.size() > kServiceNameMax || name.front() == '-') return false;
  for (char c : name) {
    if (!IsWordChar(c)) return false;
  }
  return true;
}

// Names that differ only in case share one key: "KBService" and "kbservice" both give "kbservice".
// Folding ASCII alone is enough for names that pass IsPlainServiceName.
std::string ServiceKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

ServiceError CheckServiceDefinition(const ServiceDefinition& definition) {
  if (!IsPlainServiceName(definition.name)) return kErrorInvalidName;
  // An empty display name is allowed. A '\n' in it would start a new line in the stored definition
  // and could be read back as another field.
  if (definition.display_name.size() > kDisplayNameMax || HasControlChar(definition.display_name))
    return kErrorInvalidName;
  if (definition.type != kServiceOwnProcess && definition.type != kServiceShareProcess)
    return kErrorInvalidParameter;
  if (definition.start_type != kStartAutomatic && definition.start_type != kStartOnDemand &&
      definition.start_type != kStartDisabled)
    return kErrorInvalidParameter;
  if (definition.error_control > 3) return kErrorInvalidParameter;
  if (definition.executable.empty() || definition.executable.size() > 4095 ||
      HasControlChar(definition.executable))
    return kErrorInvalidParameter;
  // Services run under the manager's own identity; there is no other account to log on as.
  if (!definition.account.empty()) return kErrorInvalidServiceAccount;
  return kServiceOk;
}

// The account is left out as well, which loses nothing for a checked definition, since its account
// is empty.
std::string FormatServiceDefinition(const ServiceDefinition& definition) {
  std::string text;
  text += "name=" + definition.name + "\n";
  text += "display_name=" + definition.display_name + "\n";
  text += "type=" + std::to_string(definition.type) + "\n";
  text += "start_type=" + std::to_string(definition.start_type) + "\n";
  text += "error_control=" + std::to_string(definition.error_control) + "\n";
  text += "executable=" + definition.executable + "\n";
  return text;
}

std::optional<ServiceDefinition> ParseServiceDefinition(std::string_view text) {
  ServiceDefinition definition;
  bool have_name = false, have_type = false, have_start = false, have_error = false,
       have_executable = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its '\n'. That case needs its own branch: npos + 1 wraps to 0, so
    // nothing would be removed and the loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    // Only the first '=' separates, so "executable=/opt/a=b" keeps "/opt/a=b" as its value.
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, equals);
    std::string_view value = line.substr(equals + 1);
    // A repeated key overwrites the earlier value, and an unknown key is skipped without error.
    if (key == "name") {
      definition.name = value;
      have_name = true;
    } else if (key == "display_name") {
      definition.display_name = value;
    } else if (key == "executable") {
      definition.executable = value;
      have_executable = true;
    } else if (key == "type" || key == "start_type" || key == "error_control") {
      std::optional<std::uint32_t> number = ParseDecimal(value);
      if (!number) return std::nullopt;
      if (key == "type") {
        definition.type = *number;
        have_type = true;
      } else if (key == "start_type") {
        definition.start_type = *number;
        have_start = true;
      } else {
        definition.error_control = *number;
        have_error = true;
      }
    }
  }
  // A missing display_name is accepted and leaves the field at its default.
  if (!have_name || !have_type || !have_start || !have_error || !have_executable)
    return std::nullopt;
  if (CheckServiceDefinition(definition) != kServiceOk) return std::nullopt;
  return definition;
}

std::string FormatServiceRequest(const ServiceRequest& request) {
  if (request.kind == ServiceRequest::Kind::kQuery) return "query\n";
  return "control " + std::to_string(request.code) + "\n";
}

std::string FormatServiceReply(const ServiceReply& reply) {
  if (reply.error != kServiceOk) return "error " + std::to_string(reply.error) + "\n";
  return "status " + std::to_string(reply.status.state) + " " +
         std::to_string(reply.status.controls_accepted) + "\n";
}

std::optional<ServiceRequest> ParseServiceRequest(std::string_view line) {
  line = TrimNewline(line);
  // Measured without the '\n': 63 bytes pass, which makes 64 with it.
  if (line.size() >= kServiceLineMax) return std::nullopt;
  std::optional<std::vector<std::string_view>> words = Words(line);
  if (!words) return std::nullopt;
  ServiceRequest request;
  // A new request is already a query, so it is returned as it stands.
  if (words->size() == 1 && (*words)[0] == "query") return request;
  if (words->size() == 2 && (*words)[0] == "control") {
    // Any 32-bit code parses; whether the service takes it is for the caller to decide.
    std::optional<std::uint32_t> code = ParseDecimal((*words)[1]);
    if (!code) return std::nullopt;
    request.kind = ServiceRequest::Kind::kControl;
    request.code = *code;
    return request;
  }
  return std::nullopt;
}

std::optional<ServiceReply> ParseServiceReply(std::string_view line) {
  line = TrimNewline(line);
  if (line.size() >= kServiceLineMax) return std::nullopt;
  std::optional<std::vector<std::string_view>> words = Words(line);
  if (!words) return std::nullopt;
  ServiceReply reply;
  if (words->size() == 2 && (*words)[0] == "error") {
    std::optional<std::uint32_t> error = ParseDecimal((*words)[1]);
    // "error 0" is refused, because a zero error would make the reply read as a success with no
    // status filled in.
    if (!error || *error == kServiceOk) return std::nullopt;
    reply.error = *error;
    return reply;
  }
  if (words->size() == 3 && (*words)[0] == "status") {
    std::optional<std::uint32_t> state = ParseDecimal((*words)[1]);
    std::optional<std::uint32_t> accepted = ParseDecimal((*words)[2]);
    if (!state || !accepted || *state < kServiceStopped || *state > kServiceRunning)
      return std::nullopt;
    // The line carries no type, so this one is filled in whatever the service's definition says.
    reply.status.type = kServiceOwnProcess;
    reply.status.state = *state;
    reply.status.controls_accepted = *accepted;
    return reply;
  }
  return std::nullopt;
}

}  // namespace kavlen
