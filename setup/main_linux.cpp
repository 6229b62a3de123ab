// kavlen-setup: installs, reinstalls or removes the adapter (a persistent TUN device with the
// host address) and the host service registration.
//
//   kavlen-setup                 reinstall: remove, then install the adapter and the service
//   kavlen-setup uninstall       remove the adapter and the service
//   kavlen-setup stopservice     stop the host service
//
// The arguments, joined by single blanks, are the command line, compared whole and exactly;
// anything but the two words reinstalls. Failures are written to standard error as
// "caption: text". Exit code 0; 1 when a step failed; 255 when the tool's own file name is
// not "kavlen-setup".
#include <memory>
#include <string>

#include "setup/setup_tool.h"

int main(int argc, char** argv) {
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }
  std::unique_ptr<kavlen::SetupPort> port = kavlen::OpenPlatformSetupPort();
  std::unique_ptr<kavlen::ServiceManager> services = kavlen::OpenSetupServiceManager();
  return kavlen::RunSetup(command_line, *port, *services);
}
