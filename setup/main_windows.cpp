// AdapterSetup.exe: installs, reinstalls or removes the adapter and the host service. A
// windowless program: its command line after the program's name, taken whole, says what to
// do ("stopservice", "uninstall", anything else reinstalls); failures are message boxes.
#include "setup/wide_windows.h"

#include <memory>
#include <string>

#include "setup/setup_tool.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR command_line, int) {
  // Text that is not valid UTF-16 keeps a replacement character, so it can never be mistaken
  // for one of the words.
  std::string line =
      kavlen::Narrow(command_line ? command_line : L"", false).value_or("\xEF\xBF\xBD");
  std::unique_ptr<kavlen::SetupPort> port = kavlen::OpenPlatformSetupPort();
  std::unique_ptr<kavlen::ServiceManager> services = kavlen::OpenSetupServiceManager();
  return kavlen::RunSetup(line, *port, *services);
}
