// The shell commands the program runs on the phone, with what they print and what they
// change on the phone.
#include "tools/phone-lab/shell_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace phonelab {
namespace {

// The install and rm commands below use this path, and file_after asks about it, so the file a row
// pushes is the one its command works on.
const std::string kPushed = "/data/local/tmp/Kavlen_Android.apk";
const std::string kStartPlain =
    "am start -n kavlen.android/kavlen.android.Kavlen -a android.intent.action.MAIN -c "
    "android.intent.category.LAUNCHER";
const std::string kStartPremium =
    "am start -n kavlen.android.premium/kavlen.android.premium.Kavlen -a "
    "android.intent.action.MAIN -c android.intent.category.LAUNCHER";

// The phone before a command. The default arguments let the table write {} for an empty phone and
// {{}, "x"} for one with just a pushed file. No file (nullopt) and an empty file ("") are
// different states, and an install answers them with different errors.
struct Phone {
  Phone(std::vector<std::string> installed_packages = {},
        std::optional<std::string> pushed_bytes = std::nullopt)
      : installed(std::move(installed_packages)), pushed(std::move(pushed_bytes)) {}
  std::vector<std::string> installed;
  std::optional<std::string> pushed;  // bytes at kPushed
};

// One command with its exact output and the state it must leave. The three flags are checked in
// every row, so a command that should change nothing is held to that as well.
struct Case {
  const char* name;
  Phone before;
  std::string command;
  std::string output;  // exact output
  bool premium_after;  // kavlen.android.premium installed afterwards
  bool running_after;  // relay application running afterwards
  bool file_after;     // the pushed file still there
};

TEST(ShellServiceTest, CommandsAnswerAndChangeThePhone) {
  // Some rules the rows fix: an install keeps the pushed file and doesn't start the application,
  // and without an expected package any bytes but none will install. A start prints the component
  // as typed, even when it then fails, while the error names the full class:
  // "kavlen.android/.Main" is reported as "kavlen.android/kavlen.android.Main".
  const std::vector<Case> cases = {
      {"path of an installed package",
       {{kPlainPackage}},
       "pm path kavlen.android",
       "package:/data/app/kavlen.android/base.apk\n",
       false,
       false,
       false},
      {"path is exact: the premium edition is not the plain one",
       {{kPlainPackage}},
       "pm path kavlen.android.premium",
       "",
       false,
       false,
       false},
      {"path of a missing package prints nothing",
       {},
       "pm path kavlen.android",
       "",
       false,
       false,
       false},
      {"install of the pushed package brings the premium edition",
       {{}, "PK\3\4pkg"},
       "pm install " + kPushed,
       "Success\n",
       true,
       false,
       true},
      {"install without a pushed file",
       {},
       "pm install " + kPushed,
       "Error: Unable to open file: " + kPushed +
           "\nConsider using a file under /data/local/tmp/\n",
       false,
       false,
       false},
      {"install of an empty file, flags skipped",
       {{}, ""},
       "pm install -r " + kPushed,
       "Failure [INSTALL_FAILED_INVALID_APK]\n",
       false,
       false,
       true},
      {"start of the installed plain edition",
       {{kPlainPackage}},
       kStartPlain,
       "Starting: Intent { act=android.intent.action.MAIN cat=[android.intent.category.LAUNCHER] "
       "cmp=kavlen.android/kavlen.android.Kavlen }\n",
       false,
       true,
       false},
      {"start of an edition that is not installed",
       {{kPlainPackage}},
       kStartPremium,
       "Starting: Intent { act=android.intent.action.MAIN cat=[android.intent.category.LAUNCHER] "
       "cmp=kavlen.android.premium/kavlen.android.premium.Kavlen }\nError type 3\nError: "
       "Activity class {kavlen.android.premium/kavlen.android.premium.Kavlen} does not exist.\n",
       false,
       false,
       false},
      {"start of a wrong activity",
       {{kPlainPackage}},
       "am start -n kavlen.android/.Main",
       "Starting: Intent { cmp=kavlen.android/.Main }\nError type 3\nError: Activity class "
       "{kavlen.android/kavlen.android.Main} does not exist.\n",
       false,
       false,
       false},
      {"short activity names count",
       {{kPremiumPackage}},
       "am start -n kavlen.android.premium/.Kavlen",
       "Starting: Intent { cmp=kavlen.android.premium/.Kavlen }\n",
       true,
       true,
       false},
      {"rm of the pushed file", {{}, "x"}, "rm " + kPushed, "", false, false, false},
      {"rm of a missing file",
       {},
       "rm " + kPushed,
       "rm: " + kPushed + ": No such file or directory\n",
       false,
       false,
       false},
      {"rm -f of a missing file is quiet", {}, "rm -f " + kPushed, "", false, false, false},
      {"anything else is not a command here",
       {},
       "reboot",
       "/system/bin/sh: reboot: not found\n",
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    // A new phone for each row, so that no row depends on what an earlier one installed, started
    // or removed.
    PhoneState phone;
    for (const std::string& package : c.before.installed) phone.Install(package);
    if (c.before.pushed) {
      // The file is put in place directly, without a sync stream, since only the commands are
      // under test here.
      ASSERT_TRUE(phone.PutFile(kPushed, {*c.before.pushed, 0666, 0}));
    }
    const ShellResult result = RunShellCommand(c.command, phone, ShellSettings{});
    EXPECT_EQ(result.output, c.output) << c.name;
    EXPECT_EQ(phone.IsInstalled(kPremiumPackage), c.premium_after) << c.name;
    EXPECT_EQ(phone.AppRunning(), c.running_after) << c.name;
    EXPECT_EQ(phone.File(kPushed).has_value(), c.file_after) << c.name;
    // The note is separate from the output: a command that prints nothing, such as a successful
    // rm, must still leave one.
    EXPECT_FALSE(result.note.empty()) << c.name;
  }
}

TEST(ShellServiceTest, AnExpectedPackageMustBeMatchedExactly) {
  ShellSettings settings;
  // Once this is set, being non-empty is no longer enough for an install: the pushed bytes must
  // equal this text.
  settings.expected_package = "the shipped package";
  struct Case {
    std::string pushed;
    bool installs;
  };
  // One row lacks the last byte and one has a byte too many, so neither a prefix nor a longer file
  // that begins correctly may pass.
  for (const Case& c : std::vector<Case>{{"the shipped package", true},
                                         {"the shipped packag", false},
                                         {"the shipped package\n", false}}) {
    PhoneState phone;
    ASSERT_TRUE(phone.PutFile(kPushed, {c.pushed, 0666, 0}));
    const ShellResult result = RunShellCommand("pm install " + kPushed, phone, settings);
    EXPECT_EQ(phone.IsInstalled(kPremiumPackage), c.installs) << c.pushed;
    EXPECT_EQ(result.output, c.installs ? "Success\n" : "Failure [INSTALL_FAILED_INVALID_APK]\n");
  }
}

TEST(ShellServiceTest, GetpropAnswersTheAbiAndChmodChangesThePushedFile) {
  const std::string relay = "/data/local/tmp/kavlen-relay";
  // Modes are read as octal, with three digits or four. "+x" adds execute for all to what is
  // there: 0644 with 0111 gives 0755. A chmod that fails, for a missing file or a bad mode, must
  // leave the relay at 0644.
  const struct {
    const char* name;
    std::string command;
    std::string output;
    std::uint32_t mode_after;  // of the relay pushed with 0644
  } cases[] = {
      {"abi", "getprop ro.product.cpu.abi", "mips64\n", 0644},
      {"unknown property prints an empty line", "getprop ro.kavlen.nothing", "\n", 0644},
      {"octal mode", "chmod 755 " + relay, "", 0755},
      {"execute for all", "chmod +x " + relay, "", 0755},
      {"four digits", "chmod 0700 " + relay, "", 0700},
      {"missing file", "chmod 755 /data/local/tmp/other",
       "chmod: /data/local/tmp/other: No such file or directory\n", 0644},
      {"not a mode", "chmod rwx " + relay, "chmod: bad mode 'rwx'\n", 0644},
  };
  for (const auto& c : cases) {
    PhoneState phone;
    // The relay is present in every row, so the rows that name no file or another one also show
    // that it is left alone.
    ASSERT_TRUE(phone.PutFile(relay, {"program", 0644, 0}));
    ShellSettings settings;
    // The answer must come from the settings; a fixed answer in the command would not match this
    // value.
    settings.abi = "mips64";
    const ShellResult result = RunShellCommand(c.command, phone, settings);
    EXPECT_EQ(result.output, c.output) << c.name;
    EXPECT_EQ(phone.File(relay)->mode, c.mode_after) << c.name;
    // None of these commands may ask for a program to be started, not even the ones that make the
    // relay executable.
    EXPECT_FALSE(result.launch) << c.name;
  }
  // With an empty default, getprop would print an empty line for the ABI, the same as for an
  // unknown property.
  EXPECT_FALSE(ShellSettings{}.abi.empty());
}

// What is to be started comes back in the result's launch, as a path and arguments. The nohup, the
// redirections and the final & are taken off on the way, so the first row's long command line
// leaves just the port and the folder.
TEST(ShellServiceTest, OnlyAPushedExecutableStartsAndOnlyInTheBackground) {
  const std::string relay = "/data/local/tmp/kavlen-relay";
  // The mode is that of the pushed relay: 0700 is enough to start it, and 0644 gives the
  // permission error. In the rows with another path it plays no part. The path with dots begins
  // with the pushed files' folder but leads to /bin/sh, so matching the beginning of a path is not
  // enough to accept it.
  const struct {
    const char* name;
    std::string command;
    std::uint32_t mode;
    // An empty list stands for no launch at all, so a row that expects a launch needs at least one
    // argument.
    std::vector<std::string> launched_args;  // empty: nothing started
    std::string output;
  } cases[] = {
      {"as the program starts the relay",
       "nohup " + relay + " 4779 /data/local/tmp </dev/null >/dev/null 2>&1 &",
       0755,
       {"4779", "/data/local/tmp"},
       ""},
      {"without nohup or redirections", relay + " 4779 &", 0700, {"4779"}, ""},
      {"in the foreground",
       "nohup " + relay + " 4779",
       0755,
       {},
       "lab: " + relay + " runs only in the background (&)\n"},
      {"not executable",
       relay + " 4779 &",
       0644,
       {},
       "/system/bin/sh: " + relay + ": can't execute: Permission denied\n"},
      {"not pushed",
       "/data/local/tmp/other 4779 &",
       0755,
       {},
       "/system/bin/sh: /data/local/tmp/other: not found\n"},
      {"a phone's own program",
       "/system/bin/reboot &",
       0755,
       {},
       "/system/bin/sh: /system/bin/reboot: not found\n"},
      {"out of the folder by dots",
       "/data/local/tmp/../../../bin/sh &",
       0755,
       {},
       "/system/bin/sh: /data/local/tmp/../../../bin/sh: not found\n"},
      {"a command list",
       relay + " 4779 ; reboot &",
       0755,
       {},
       "lab: shell syntax is not offered\n"},
      {"a substitution", relay + " $(reboot) &", 0755, {}, "lab: shell syntax is not offered\n"},
      {"words after the &",
       relay + " & reboot",
       0755,
       {},
       "/system/bin/sh: syntax error: '&' unexpected\n"},
  };
  for (const auto& c : cases) {
    PhoneState phone;
    ASSERT_TRUE(phone.PutFile(relay, {"program", c.mode, 0}));
    const ShellResult result = RunShellCommand(c.command, phone, ShellSettings{});
    EXPECT_EQ(result.output, c.output) << c.name;
    // A launch that was not expected fails here just as a missing one does, and the test ends
    // before the launch is read.
    ASSERT_EQ(result.launch.has_value(), !c.launched_args.empty()) << c.name;
    if (!result.launch) continue;
    // The relay is the one file put on the phone, so a launch can name nothing else.
    EXPECT_EQ(result.launch->path, relay) << c.name;
    EXPECT_EQ(result.launch->args, c.launched_args) << c.name;
  }
}

}  // namespace
}  // namespace phonelab
