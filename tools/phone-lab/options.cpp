/*
 * Turns the lab's arguments into a ParsedOptions, with getopt_long doing the splitting.
 * ParseOptions fills a local result one option at a time, checks the rules that span several
 * options after the loop, and moves the result out only on success, so a failed parse leaves `out`
 * as it was. What follows the options becomes the relay command. getopt_long keeps its position in
 * process-wide variables, so two threads must not parse at the same time.
 */
#include "tools/phone-lab/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tools/phone-lab/lab_auth.h"

namespace phonelab {
namespace {

// The values start at 256, above any character, so that none can be mistaken for the '?' that
// getopt_long returns for a bad option.
enum Option {
  kAddress = 256,
  kPort,
  kOldDevice,
  kOpenArg1,
  kInstalled,
  kNotInstalled,
  kNotRunning,
  kNoListener,
  kClseAfter,
  kUnplugAfter,
  kControl,
  kExpectPackage,
  kInstallProvides,
  kFolder,
  kAbi,
  kRelayProgram,
  kRelayPort,
  kFlowPort,
  kQuiet,
  kAuthRequired,
  kTrust,
  kAuthAcceptDelay,
  kAuthReject,
  kHelp,
};

// Accepts a decimal number up to `max`. strtoull would take a minus sign and wrap the value,
// turning "-1" into the largest number, so a leading sign is refused first. `value` may be
// overwritten even when the result is false.
bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would look
  // like a failure here.
  errno = 0;
  char* end = nullptr;
  *value = std::strtoull(text.c_str(), &end, 10);
  // The end pointer catches trailing text: "80x" stops at the x. With a `max` of 65535, "65536"
  // converts well and fails only the last test.
  return errno == 0 && *end == '\0' && *value <= max;
}

}  // namespace

// Built on each call because the host's ABI is inserted into the text. The other defaults are
// plain text here, so a default changed elsewhere has to be changed here as well.
std::string Usage() {
  return "usage: phone-lab [options] [-- RELAY-COMMAND...]\n"
         "Plays an Android phone's adbd over TCP for tests and the demo. \"tcp:4779\" and\n"
         "\"tcp:4780\" are forwarded to 127.0.0.1 in the lab's namespace, where the phone program\n"
         "listens; RELAY-COMMAND (e.g. app-sandbox -- kavlen-relay) is that program, run while\n"
         "the relay application runs, with --ready-fd N added to its arguments.\n"
         "  --address ADDR        IPv4 address to listen on (default 127.0.0.1)\n"
         "  --port N              TCP port to listen on, 0 for any (default 5555)\n"
         "  --old-device          bare \"device::\" banner, protocol 0x01000000, 4096-byte\n"
         "                        payloads, OPEN taken whatever its arg1\n"
         "  --open-arg1 POLICY    answer to an OPEN whose arg1 is not 0: close (CLSE, as\n"
         "                        current devices do), ignore, accept\n"
         "  --installed LIST      installed packages, comma-separated, or none\n"
         "                        (default kavlen.android)\n"
         "  --not-installed       no edition installed (same as --installed none)\n"
         "  --not-running         installed but not started: \"am start\" starts it\n"
         "  --no-listener         the relay application never listens on 4779\n"
         "  --clse-after N        close the relay stream after N relay messages (once)\n"
         "  --unplug-after N      drop the transport after N relay messages (once)\n"
         "  --control FIFO        read commands from FIFO: clse, quit, unplug, stop\n"
         "  --expect-package FILE \"pm install\" accepts only a pushed copy of FILE\n"
         "  --install-provides P  package that \"pm install\" installs\n"
         "                        (default kavlen.android.premium)\n"
         "  --folder DIR          the phone's own folder: programs pushed and started in the\n"
         "                        background run in DIR/data/local/tmp (default: a temporary\n"
         "                        folder, removed at exit)\n"
         "  --abi NAME            what \"getprop ro.product.cpu.abi\" answers (default: this\n"
         "                        computer's, " +
         HostAbi() +
         ")\n"
         "  --relay-program PATH  the relay program (arguments after --)\n"
         "  --relay-port N        where \"tcp:4779\" leads (default 4779)\n"
         "  --flow-port N         where \"tcp:4780\" leads (default 4780)\n"
         "  --quiet               no line per ADB message (services and relay still logged)\n"
         "  --auth                authentication required: CNXN is answered with AUTH TOKEN\n"
         "  --trust FILE          trust the keys in FILE (adbkey.pub format, one per line);\n"
         "                        may be given more than once\n"
         "  --auth-accept-delay MS  the phone's user allows an offered key after MS\n"
         "                        milliseconds (default 0)\n"
         "  --auth-reject         the phone's user never allows an offered key\n"
         "Signals: SIGUSR1 closes the relay stream, SIGUSR2 unplugs, SIGINT/SIGTERM stop.\n";
}

bool ParseOptions(const std::vector<std::string>& args, ParsedOptions* out, std::string* error) {
  // With a null flag pointer getopt_long returns the last column, which the switch below handles;
  // the row of zeros ends the table. A new option needs a row here, an enum value, a case and a
  // line in Usage. getopt_long also takes unambiguous abbreviations such as --q for --quiet, while
  // an exact name wins, so --auth does not clash with --auth-reject.
  static const option kOptions[] = {
      {"address", required_argument, nullptr, kAddress},
      {"port", required_argument, nullptr, kPort},
      {"old-device", no_argument, nullptr, kOldDevice},
      {"open-arg1", required_argument, nullptr, kOpenArg1},
      {"installed", required_argument, nullptr, kInstalled},
      {"not-installed", no_argument, nullptr, kNotInstalled},
      {"not-running", no_argument, nullptr, kNotRunning},
      {"no-listener", no_argument, nullptr, kNoListener},
      {"clse-after", required_argument, nullptr, kClseAfter},
      {"unplug-after", required_argument, nullptr, kUnplugAfter},
      {"control", required_argument, nullptr, kControl},
      {"expect-package", required_argument, nullptr, kExpectPackage},
      {"install-provides", required_argument, nullptr, kInstallProvides},
      {"folder", required_argument, nullptr, kFolder},
      {"abi", required_argument, nullptr, kAbi},
      {"relay-program", required_argument, nullptr, kRelayProgram},
      {"relay-port", required_argument, nullptr, kRelayPort},
      {"flow-port", required_argument, nullptr, kFlowPort},
      {"quiet", no_argument, nullptr, kQuiet},
      {"auth", no_argument, nullptr, kAuthRequired},
      {"trust", required_argument, nullptr, kTrust},
      {"auth-accept-delay", required_argument, nullptr, kAuthAcceptDelay},
      {"auth-reject", no_argument, nullptr, kAuthReject},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  // getopt_long starts at index 1, so element 0 stands in the program name's place. `argv` points
  // into these strings, which therefore must not be changed or moved until parsing ends.
  std::vector<std::string> storage = {"phone-lab"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  ParsedOptions parsed;
  LabOptions& lab = parsed.lab;
  optind = 0;  // a full reset, so that the parser can run more than once per process
  // Keeps getopt_long from printing its own messages; the caller gets the reason in `error`.
  opterr = 0;
  int c;
  unsigned long long number = 0;
  // Remembers that a delay or a rejection was asked for. The delay's value alone could not tell,
  // as --auth-accept-delay 0 is valid and equals the documented default.
  bool auth_detail = false;
  std::string relay_program;
  // "+": options end at the first argument that is not one, so that the relay command's own
  // options stay its own.
  while ((c = getopt_long(static_cast<int>(storage.size()), argv.data(), "+", kOptions, nullptr)) !=
         -1) {
    // optarg is null for options without an argument, and a std::string must not be built from
    // null.
    const std::string value = optarg ? optarg : "";
    switch (c) {
      case kAddress:
        lab.address = value;
        break;
      case kPort:
        // Port 0 is allowed here, unlike for --relay-port and --flow-port below, because it asks
        // for any free port to listen on.
        if (!ParseNumber(value, 65535, &number)) {
          *error = "--port needs a number from 0 to 65535, not \"" + value + "\"";
          return false;
        }
        lab.port = static_cast<std::uint16_t>(number);
        break;
      case kOldDevice:
        lab.old_device = true;
        break;
      case kOpenArg1:
        if (value == "close") {
          lab.open_arg1 = OpenArg1Policy::kClose;
        } else if (value == "ignore") {
          lab.open_arg1 = OpenArg1Policy::kIgnore;
        } else if (value == "accept") {
          lab.open_arg1 = OpenArg1Policy::kAccept;
        } else {
          *error = "--open-arg1 takes close, ignore or accept";
          return false;
        }
        break;
      case kInstalled: {
        // The list replaces the default set instead of adding to it, so the last of several
        // --installed and --not-installed options decides.
        lab.installed.clear();
        if (value == "none") break;
        std::stringstream list(value);
        std::string package;
        // Empty items are dropped: "a,,b" gives two packages, while "," gives none and is refused
        // below.
        while (std::getline(list, package, ',')) {
          if (!package.empty()) lab.installed.insert(package);
        }
        if (lab.installed.empty()) {
          *error = "--installed needs package names or none";
          return false;
        }
        break;
      }
      case kNotInstalled:
        lab.installed.clear();
        break;
      case kNotRunning:
        lab.app_running = false;
        break;
      case kNoListener:
        lab.no_listener = true;
        break;
      case kClseAfter:
      case kUnplugAfter:
        // The limit is the type's own maximum, so only overflow bounds the count. Zero is refused
        // because the event happens after the Nth message, counted from 1.
        if (!ParseNumber(value, ~0ull, &number) || number == 0) {
          *error = std::string(c == kClseAfter ? "--clse-after" : "--unplug-after") +
                   " needs a count of at least 1";
          return false;
        }
        (c == kClseAfter ? lab.clse_after : lab.unplug_after) = number;
        break;
      case kControl:
        lab.control_fifo = value;
        break;
      case kExpectPackage: {
        std::ifstream file(value, std::ios::binary);
        if (!file) {
          *error = "cannot read --expect-package " + value;
          return false;
        }
        // The whole file is read now, so later changes to it on disk do not affect what is
        // expected.
        lab.shell.expected_package =
            std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        break;
      }
      case kInstallProvides:
        if (value.empty()) {
          *error = "--install-provides needs a package name";
          return false;
        }
        lab.shell.install_provides = value;
        break;
      case kRelayProgram:
        if (value.empty()) {
          *error = "--relay-program needs a path";
          return false;
        }
        // Held back until the loop ends, so that it can be put in front of the arguments that
        // follow "--".
        relay_program = value;
        break;
      case kRelayPort:
      case kFlowPort:
        if (!ParseNumber(value, 65535, &number) || number == 0) {
          *error = std::string(c == kRelayPort ? "--relay-port" : "--flow-port") +
                   " needs a port from 1 to 65535";
          return false;
        }
        (c == kRelayPort ? lab.relay_port : lab.flow_port) = static_cast<std::uint16_t>(number);
        break;
      case kFolder:
        if (value.empty() || value[0] != '/') {
          *error = "--folder needs an absolute path";
          return false;
        }
        lab.folder = value;
        break;
      case kAbi:
        if (value.empty()) {
          *error = "--abi needs a name";
          return false;
        }
        lab.shell.abi = value;
        break;
      case kQuiet:
        lab.log_messages = false;
        break;
      case kAuthRequired:
        lab.auth_required = true;
        break;
      case kTrust: {
        std::vector<std::string> lines;
        // ReadKeyFile has already written the reason to `error`. A file of blank lines succeeds
        // with no keys, which the next check refuses.
        if (!ReadKeyFile(value, &lines, error)) return false;
        if (lines.empty()) {
          *error = "--trust " + value + " holds no key";
          return false;
        }
        // Appends, so that keys from repeated --trust options add up.
        lab.trusted_keys.insert(lab.trusted_keys.end(), lines.begin(), lines.end());
        break;
      }
      case kAuthAcceptDelay:
        // The limit is one hour, 3600 * 1000 ms, which fits the 32-bit field.
        if (!ParseNumber(value, 3600000, &number)) {
          *error = "--auth-accept-delay needs milliseconds from 0 to 3600000";
          return false;
        }
        lab.auth_accept_delay_ms = static_cast<std::uint32_t>(number);
        auth_detail = true;
        break;
      case kAuthReject:
        lab.auth_reject = true;
        auth_detail = true;
        break;
      case kHelp:
        // Only sets a flag and goes on, so a bad option after --help still makes the parse fail.
        parsed.help = true;
        break;
      // Reached for the '?' that stands for an unknown or ambiguous option, a missing argument, or
      // one given to an option that takes none. For a long option optind has moved past it, so the
      // element before optind is the one to name.
      default:
        *error = "unknown or incomplete option: " +
                 std::string(optind > 0 && optind <= static_cast<int>(storage.size())
                                 ? storage[optind - 1]
                                 : "?");
        return false;
    }
  }
  // getopt_long stops either at the first plain argument or just past "--". In "--quiet foo" the
  // element before foo is "--quiet", so foo is refused; in "--quiet -- foo" it is "--", so foo
  // starts the relay command.
  if (optind < static_cast<int>(storage.size()) && storage[optind - 1] != "--") {
    *error = "unexpected argument: " + storage[optind];
    return false;
  }
  // "--relay-program P -- a b" gives P, a, b. Without --relay-program the first argument after
  // "--" is the program, and with neither the parser adds nothing.
  if (!relay_program.empty()) lab.relay_command.push_back(relay_program);
  lab.relay_command.insert(lab.relay_command.end(), storage.begin() + optind, storage.end());
  // Checked after the loop so that --auth may come before or after the options that depend on it.
  if ((auth_detail || !lab.trusted_keys.empty()) && !lab.auth_required) {
    *error = "--trust, --auth-accept-delay and --auth-reject need --auth";
    return false;
  }
  *out = std::move(parsed);
  return true;
}

}  // namespace phonelab
