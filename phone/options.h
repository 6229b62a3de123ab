// The phone program's command line.
#pragma once

#include <string>
#include <vector>

#include "phone/relay.h"

namespace kavlen::phone {

struct ProgramOptions {
  RelayOptions relay;
  std::string log_folder;  // empty: standard error
  int ready_fd = -1;       // written "ready\n" and closed once the relay listens
  bool help = false;
};

std::string Usage();
// False, with the reason, for a command line that does not parse.
bool ParseProgramOptions(const std::vector<std::string>& args, ProgramOptions* out,
                         std::string* error);

}  // namespace kavlen::phone
