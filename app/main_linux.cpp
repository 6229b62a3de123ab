// The Linux program: reads the command line, puts the real platform pieces together and runs
// the program's main thread.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "android/adb/android_device.h"
#include "android/relay/relay_mode.h"
#include "android/shell_relay.h"
#include "app/assembly.h"
#include "app/crash.h"
#include "app/history_command.h"
#include "app/link_supervisor.h"
#include "app/main_window.h"
#include "app/program.h"
#include "app/usage_store.h"
#include "blackberry/desktop_manager.h"
#include "bluetooth/bluetooth_host_linux.h"
#include "process/state.h"
#include "ui/terminal/terminal_ui.h"

// Opened by static initialisation, before main runs, and closed at exit.
static kavlen::ProcessUsageStore process_usage_store;

namespace {

// Goes to standard output for --help and to standard error when getopt_long rejects an option.
// Nothing ties it to the table in ParseOptions, so a new option needs an entry in both.
const char kUsage[] =
    "Usage: kavlen [options]\n"
    "  or:  kavlen history [--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
    "\n"
    "Shares a phone's mobile data connection with this computer.\n"
    "\n"
    "Options:\n"
    "  --connection TYPE    choose the connection without asking: android-usb,\n"
    "                       blackberry-usb or blackberry-bluetooth\n"
    "  --device HOST:PORT   reach the Android phone over ADB's TCP transport instead of USB\n"
    "  --adapter NAME       the TUN device to use (default vepna)\n"
    "  --desktop-manager PATH\n"
    "                       the Desktop Manager's socket (default $KAVLEN_DESKTOP_MANAGER,\n"
    "                       else $XDG_RUNTIME_DIR/kavlen-desktop-manager)\n"
    "  --bluetooth-lab PATH\n"
    "                       reach the phone lab's Bluetooth simulator at PATH instead of\n"
    "                       the system's Bluetooth stack (default $KAVLEN_BLUETOOTH_LAB)\n"
    "  --bluetooth-device N\n"
    "                       with no terminal, pick the Nth device the Bluetooth inquiry\n"
    "                       lists (default: OK with nothing selected)\n"
    "  --password-stdin     with no terminal, read a BlackBerry's device password from\n"
    "                       standard input, one line each time the phone asks\n"
    "  --vendor-address URL\n"
    "                       the vendor's web site (default https://www.kavlen.example)\n"
    "  --no-terminal        never draw on the terminal; write status lines to standard error\n"
    "  --throughput         Android: move bytes as fast as the computer takes them (full-size\n"
    "                       segments, delivery driven by the computer's acknowledgements,\n"
    "                       larger ADB messages) instead of the relay's own pacing\n"
    "  --shell-relay        Android: run the relay as the phone's shell user, pushed and\n"
    "                       started over ADB, instead of installing and starting the app\n"
    "  --help               show this text\n"
    "  --version            show the version\n";

// Holds what main needs once the whole line is parsed. --device, --vendor-address and --throughput
// have no field here: ParseOptions applies them to process-wide state as it meets them.
struct Options {
  int connection = 0;
  std::string adapter = kavlen::kAdapterDefaultName;
  std::string desktop_manager;
  std::string bluetooth_lab;
  int bluetooth_device = 0;  // 1-based; 0: nothing selected
  bool no_terminal = false;
  bool password_stdin = false;
  bool shell_relay = false;
};

int ConnectionByName(const std::string& name) {
  if (name == "android-usb") return kavlen::kAndroidUsb;
  if (name == "blackberry-usb") return kavlen::kBlackBerryUsb;
  if (name == "blackberry-bluetooth") return kavlen::kBlackBerryBluetooth;
  return -1;
}

// 0: go on; otherwise the process exit code.
int ParseOptions(int argc, char** argv, Options* options, bool* stop) {
  // The last field of a row is the value getopt_long returns, so it has to match a case in the
  // switch below; the all-zero row ends the table.
  static const option kLong[] = {
      {"connection", required_argument, nullptr, 'c'},
      {"device", required_argument, nullptr, 'd'},
      {"adapter", required_argument, nullptr, 'a'},
      {"vendor-address", required_argument, nullptr, 'v'},
      {"no-terminal", no_argument, nullptr, 'n'},
      {"desktop-manager", required_argument, nullptr, 'm'},
      {"password-stdin", no_argument, nullptr, 'p'},
      {"bluetooth-lab", required_argument, nullptr, 'b'},
      {"bluetooth-device", required_argument, nullptr, 'B'},
      {"throughput", no_argument, nullptr, 't'},
      {"shell-relay", no_argument, nullptr, 's'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  *stop = false;
  int c;
  // Options are handled in the order given, so the first that fails or asks for --help or
  // --version decides: "--help --connection x" prints the help and returns 0, while the reverse
  // order returns 2.
  while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    switch (c) {
      case 'c':
        options->connection = ConnectionByName(optarg);
        if (options->connection < 0) {
          std::fprintf(stderr, "kavlen: unknown connection type '%s'\n", optarg);
          return 2;
        }
        break;
      case 'd': {
        // host and port serve the check alone; the address is stored as typed.
        std::string host;
        std::uint16_t port = 0;
        if (!kavlen::ParseAndroidDeviceAddress(optarg, &host, &port)) {
          std::fprintf(stderr, "kavlen: '%s' is not a device address (HOST:PORT)\n", optarg);
          return 2;
        }
        kavlen::AndroidDeviceAddress = optarg;
        break;
      }
      case 'a':
        options->adapter = optarg;
        break;
      case 'v':
        kavlen::SetVendorWebAddress(optarg);
        break;
      case 'n':
        options->no_terminal = true;
        break;
      case 'm':
        options->desktop_manager = optarg;
        break;
      case 'p':
        options->password_stdin = true;
        break;
      case 'b':
        options->bluetooth_lab = optarg;
        break;
      case 'B': {
        char* end = nullptr;
        long number = std::strtol(optarg, &end, 10);
        // Refuses an empty argument, trailing characters as in "3x", and numbers outside 1 to 50.
        // An overflowing number comes back from strtol as LONG_MAX or LONG_MIN, which the range
        // check catches, so the cast to int below cannot change the value.
        if (!*optarg || *end || number < 1 || number > 50) {
          std::fprintf(stderr, "kavlen: --bluetooth-device takes 1 to 50\n");
          return 2;
        }
        options->bluetooth_device = static_cast<int>(number);
        break;
      }
      case 't':
        kavlen::SetThroughputMode(true);
        break;
      case 's':
        options->shell_relay = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        *stop = true;
        return 0;
      case 'V':
        std::printf("Kavlen %s\n", kavlen::kVersionText);
        *stop = true;
        return 0;
      default:
        // getopt_long has already printed its own message for an unknown option or a missing
        // argument.
        std::fputs(kUsage, stderr);
        return 2;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "kavlen: unexpected argument '%s'\n", argv[optind]);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "history" counts only as the first word. After an option, as in "kavlen --no-terminal
  // history", ParseOptions rejects it as an unexpected argument. With nothing after it, argv + 2
  // equals argv + argc and the vector is empty.
  if (argc > 1 && std::strcmp(argv[1], "history") == 0) {
    return kavlen::RunHistoryCommand(std::vector<std::string>(argv + 2, argv + argc), std::cout,
                                     std::cerr);
  }
  Options options;
  bool stop = false;
  // A zero code with stop set means --help or --version, which end the program successfully before
  // the front-end is created.
  if (int code = ParseOptions(argc, argv, &options, &stop); code != 0 || stop) return code;

  kavlen::TerminalUiOptions ui_options;
  ui_options.preset_connection_type = options.connection;
  if (options.no_terminal) ui_options.terminal = kavlen::TerminalUse::kNever;
  if (options.password_stdin) ui_options.password_input = 0;
  // The option counts from 1 and device_pick from 0, so --bluetooth-device 3 stores 2. Without the
  // option the field keeps its own default.
  if (options.bluetooth_device > 0) ui_options.device_pick = options.bluetooth_device - 1;
  std::unique_ptr<kavlen::TerminalUi> ui = kavlen::CreateTerminalUi(ui_options);
  // Registers a plain pointer while ui keeps ownership, so ui must stay alive until the run is
  // over.
  kavlen::SetUserInterface(ui.get());

  kavlen::ProgramEnvironment env;
  std::unique_ptr<kavlen::DesktopManager> desktop_manager =
      kavlen::CreateDesktopManager(options.desktop_manager);
  kavlen::UseSharedPieces(&env);
  env.install_crash_handler = [] { kavlen::InstallCrashHandler(5000, kavlen::RestoreTerminal); };
  // Captures options by reference, which holds because RunProgram makes the call before main
  // returns. A null adapter makes RunProgram show an error box and return -1.
  env.open_adapter = [&options](int* error) {
    return kavlen::OpenAdapterDevice(options.adapter, error);
  };
  kavlen::AndroidLinkSteps android = kavlen::RealAndroidSteps();
  // Must be set before RunProgram, as AndroidLink gets its copy of the steps when the link is
  // made. A set step makes RunRelay skip its probing and installing branch.
  if (options.shell_relay) android.start_shell_relay = kavlen::StartShellRelay;
  // The option wins over the environment. A KAVLEN_BLUETOOTH_LAB that is set but empty counts as
  // not set.
  if (options.bluetooth_lab.empty()) {
    if (const char* lab = std::getenv("KAVLEN_BLUETOOTH_LAB"); lab && *lab)
      options.bluetooth_lab = lab;
  }
  std::shared_ptr<kavlen::BluetoothHost> bluetooth =
      kavlen::OpenBluetoothHost(options.bluetooth_lab);
  kavlen::BluetoothLinks bluetooth_links;
  bluetooth_links.widcomm = kavlen::HostWidcommStack(bluetooth);
  bluetooth_links.sockets = kavlen::HostSocketStack(bluetooth);
  // UseLinks keeps the addresses of these locals. They outlive the link, because RunProgram
  // destroys it in Finish before returning.
  kavlen::UseLinks(&env, &android, desktop_manager.get(), &bluetooth_links);

  int code = kavlen::RunProgram(env);
  // code is 0 after the pump has run and -1 when start-up ended earlier. ui is moved, so main
  // gives up the front-end here.
  return kavlen::FinishProgram(std::move(ui), code);
}
