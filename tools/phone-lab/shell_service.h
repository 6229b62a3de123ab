// The few shell commands the program runs on the phone, answered as the phone's own tools
// answer them: "pm path", "pm install", "am start" and "rm". Nothing is ever executed; the
// command line is only read, so any text from the host is safe here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/phone-lab/phone_state.h"

namespace phonelab {

struct ShellSettings {
  // The package that "pm install" of a pushed file installs: the shipped file is the
  // premium edition.
  std::string install_provides = kPremiumPackage;
  // When set, "pm install" accepts only a pushed file with exactly these bytes.
  std::optional<std::string> expected_package;
};

struct ShellResult {
  std::string output;  // what the command prints, sent back on the stream
  std::string note;    // one line for the lab's log saying what it did
};

// `command` is the text after "shell:".
ShellResult RunShellCommand(std::string_view command, PhoneState& state,
                            const ShellSettings& settings);

// The activity an edition is started with: "<package>/<package>.Kavlen".
std::string MainActivity(const std::string& package);

}  // namespace phonelab
