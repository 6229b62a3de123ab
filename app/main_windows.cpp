// Kavlen.exe, the Windows program: puts the Windows platform pieces and the Windows
// front-end together and runs the program's main thread. The program takes no command line.
//
// KAVLEN_UNATTENDED=1 in the environment runs it with no one at the screen (the checks under
// Wine): message boxes are traced on standard output instead of waiting for a click, and
// every question gets its unanswered result at once.
#include <windows.h>
// The front-end port has an operation of that name, which windows.h makes a macro of.
#undef MessageBox

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "adapter/adapter.h"
#include "app/assembly.h"
#include "app/crash.h"
#include "app/program.h"
#include "app/usage_store.h"
#include "blackberry/desktop_manager.h"
#include "bluetooth/stacks_windows.h"
#include "process/state.h"
#include "ui/win32/win32_ui.h"

// Opened by static initialisation, before WinMain runs, and closed at exit.
static kavlen::ProcessUsageStore process_usage_store;

namespace {

bool Unattended() {
  const char* value = std::getenv("KAVLEN_UNATTENDED");
  return value && std::strcmp(value, "1") == 0;
}

std::unique_ptr<kavlen::UserInterface> CreateWindowsFrontEnd(HINSTANCE instance, bool unattended) {
  kavlen::Win32UiOptions options;
  options.instance = instance;
  options.unattended = unattended;
  return kavlen::CreateWin32Ui(options);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  std::unique_ptr<kavlen::UserInterface> ui = CreateWindowsFrontEnd(instance, Unattended());
  kavlen::SetUserInterface(ui.get());

  kavlen::ProgramEnvironment env;
  std::unique_ptr<kavlen::DesktopManager> desktop_manager = kavlen::CreateDesktopManager({});
  kavlen::UseSharedPieces(&env);
  env.install_crash_handler = [] { kavlen::InstallCrashHandler(5000); };
  env.open_adapter = [](int* error) {
    return kavlen::OpenAdapterDevice(kavlen::kAdapterDefaultName, error);
  };
  kavlen::AndroidLinkSteps android = kavlen::RealAndroidSteps();
  // Bluetooth: the WIDCOMM attempt finds no stack here, then the Microsoft stack's sockets.
  kavlen::BluetoothLinks bluetooth_links;
  bluetooth_links.widcomm = kavlen::WindowsWidcommStack();
  bluetooth_links.sockets = kavlen::CreateWinsockBluetoothStack();
  kavlen::UseLinks(&env, &android, desktop_manager.get(), &bluetooth_links);

  // Every way out of the run has stopped and waited for the link: nothing runs on once it
  // returns, and the front-end goes.
  int code = kavlen::RunProgram(env);
  kavlen::SetUserInterface(nullptr);
  ui.reset();
  return code;
}
