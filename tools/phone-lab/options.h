// The lab's command line.
#pragma once

#include <string>
#include <vector>

#include "tools/phone-lab/lab.h"

namespace phonelab {

struct ParsedOptions {
  LabOptions lab;
  bool help = false;
};

// Parses the arguments after the program name. False with a message in `error` when they do
// not make sense.
bool ParseOptions(const std::vector<std::string>& args, ParsedOptions* out, std::string* error);

std::string Usage();

}  // namespace phonelab
