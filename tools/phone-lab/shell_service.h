// The few shell commands the program runs on the phone, answered as the phone's own tools
// answer them: "pm path", "pm install", "am start", "rm", "getprop" and "chmod", and a program
// pushed in this run started in the background ("[nohup] /data/local/tmp/NAME ARGS... &", with
// its input and output on /dev/null). The command line is only read, never given to a shell,
// so any text from the host is safe here; the start is handed back to the lab as a launch
// request, which runs nothing but a pushed file (program_runner.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/phone-lab/phone_state.h"

namespace phonelab {

// The Android name of the processor this lab was built for ("x86_64", "arm64-v8a", ...).
std::string HostAbi();

struct ShellSettings {
  // The package that "pm install" of a pushed file installs: the shipped file is the
  // premium edition.
  std::string install_provides = kPremiumPackage;
  // When set, "pm install" accepts only a pushed file with exactly these bytes.
  std::optional<std::string> expected_package;
  // What "getprop ro.product.cpu.abi" answers: by default the processor the lab runs on, so
  // that the relay pushed for it runs here.
  std::string abi = HostAbi();
};

// A pushed program the shell was asked to start in the background.
struct ShellLaunch {
  std::string path;               // on the phone: /data/local/tmp/NAME
  std::vector<std::string> args;  // after the program's name
};

struct ShellResult {
  ShellResult(std::string printed, std::string said,
              std::optional<ShellLaunch> start = std::nullopt)
      : output(std::move(printed)), note(std::move(said)), launch(std::move(start)) {}

  std::string output;                 // what the command prints, sent back on the stream
  std::string note;                   // one line for the lab's log saying what it did
  std::optional<ShellLaunch> launch;  // a pushed program to start in the background
};

// `command` is the text after "shell:".
ShellResult RunShellCommand(std::string_view command, PhoneState& state,
                            const ShellSettings& settings);

// The activity an edition is started with: "<package>/<package>.Kavlen".
std::string MainActivity(const std::string& package);

}  // namespace phonelab
