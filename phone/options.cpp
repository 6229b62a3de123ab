/*
 * Turns the command line into a ProgramOptions value, or into one sentence saying why it cannot.
 * The argument strings are copied into an argv that getopt_long can walk, and each option's value
 * is range-checked before it is narrowed into its field. Results gather in a local value that
 * reaches the caller only when the whole line parses. getopt keeps its state in process globals,
 * so two threads must not parse at once.
 */
#include "phone/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

namespace kavlen::phone {
namespace {

enum Option {
  // Starts above every character code, so no option can be mistaken for the '?' that getopt_long
  // returns on an error.
  kAddress = 256,
  kPort,
  kFlowPort,
  kNoFlowPort,
  kReadSize,
  kFlowReadSize,
  kLogDir,
  kReadyFd,
  kHelp,
};

bool ParseNumber(const std::string& text, unsigned long long low, unsigned long long high,
                 unsigned long long* value) {
  // strtoull alone would skip leading spaces and accept a sign, turning "-1" into a huge number;
  // the first character must therefore be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // Overflow shows only in errno, which strtoull leaves alone on success, so an old value must be
  // cleared first.
  errno = 0;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 10);
  // The end check refuses "80x", where parsing stops at the x. *value has been overwritten even
  // when this is false.
  return errno == 0 && *end == '\0' && *value >= low && *value <= high;
}

}  // namespace

std::string Usage() {
  return "usage: kavlen-relay [options]\n"
         "The phone's half of Kavlen's Android relay: takes the relay stream that adbd hands\n"
         "over for \"tcp:4779\" and \"tcp:4780\" and opens the connections it asks for.\n"
         "  --address ADDR         IPv4 address to listen on (default 127.0.0.1)\n"
         "  --port N               the relay's port, 0 for any (default 4779)\n"
         "  --flow-port N          the port of the relay with flow control per connection,\n"
         "                         0 for any (default 4780)\n"
         "  --no-flow-port         listen on the relay's port only\n"
         "  --read-size N          largest data payload on the relay's port (default 1460)\n"
         "  --flow-read-size N     largest data payload on the flow-controlled port\n"
         "                         (default 16384; at most 65495)\n"
         "  --log-dir DIR          log to DIR/kavlen-relay.log instead of standard error\n"
         "  --ready-fd N           write \"ready\" to descriptor N once listening, then close it\n"
         "SIGTERM, SIGINT or SIGHUP stop the relay.\n";
}

bool ParseProgramOptions(const std::vector<std::string>& args, ProgramOptions* out,
                         std::string* error) {
  static const option kOptions[] = {
      {"address", required_argument, nullptr, kAddress},
      {"port", required_argument, nullptr, kPort},
      {"flow-port", required_argument, nullptr, kFlowPort},
      {"no-flow-port", no_argument, nullptr, kNoFlowPort},
      {"read-size", required_argument, nullptr, kReadSize},
      {"flow-read-size", required_argument, nullptr, kFlowReadSize},
      {"log-dir", required_argument, nullptr, kLogDir},
      {"ready-fd", required_argument, nullptr, kReadyFd},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  // getopt takes element 0 for the program's name and skips it. argv points into these strings, so
  // storage must not change once argv is built.
  std::vector<std::string> storage = {"kavlen-relay"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  ProgramOptions parsed;
  optind = 0;  // a full reset, so that the parser can run more than once per process
  // Silences getopt's own messages; the caller reports *error instead.
  opterr = 0;
  int c;
  unsigned long long number = 0;
  while ((c = getopt_long(static_cast<int>(storage.size()), argv.data(), "", kOptions, nullptr)) !=
         -1) {
    const std::string value = optarg ? optarg : "";
    switch (c) {
      case kAddress:
        parsed.relay.address = value;
        break;
      case kPort:
      case kFlowPort:
        // The upper bound makes the cast to 16 bits lossless: 65535 passes, 65536 is refused
        // rather than becoming port 0.
        if (!ParseNumber(value, 0, 65535, &number)) {
          *error = std::string(c == kPort ? "--port" : "--flow-port") +
                   " needs a number from 0 to 65535, not \"" + value + "\"";
          return false;
        }
        (c == kPort ? parsed.relay.port : parsed.relay.flow_port) =
            static_cast<std::uint16_t>(number);
        break;
      case kNoFlowPort:
        parsed.relay.flow_port_enabled = false;
        break;
      case kReadSize:
      case kFlowReadSize:
        if (!ParseNumber(value, 1, PhoneRelay::kMaxReadSize, &number)) {
          *error = std::string(c == kReadSize ? "--read-size" : "--flow-read-size") +
                   " needs a size from 1 to " + std::to_string(PhoneRelay::kMaxReadSize);
          return false;
        }
        (c == kReadSize ? parsed.relay.read_size : parsed.relay.flow_read_size) =
            static_cast<std::uint32_t>(number);
        break;
      case kLogDir:
        // "--log-dir=" arrives here as an empty value, which in log_folder would mean standard
        // error.
        if (value.empty()) {
          *error = "--log-dir needs a folder";
          return false;
        }
        parsed.log_folder = value;
        break;
      case kReadyFd:
        if (!ParseNumber(value, 0, 1u << 20, &number)) {
          *error = "--ready-fd needs a descriptor number";
          return false;
        }
        parsed.ready_fd = static_cast<int>(number);
        break;
      case kHelp:
        // Parsing goes on, so "--help --port x" still fails.
        parsed.help = true;
        break;
      default:
        *error = "unknown or incomplete option: " +
                 std::string(optind > 0 && optind <= static_cast<int>(storage.size())
                                 ? storage[optind - 1]
                                 : "?");
        return false;
    }
  }
  // Options end before the last argument when a plain word is left over; none is accepted.
  if (optind < static_cast<int>(storage.size())) {
    *error = "unexpected argument: " + storage[optind];
    return false;
  }
  *out = std::move(parsed);
  return true;
}

}  // namespace kavlen::phone
