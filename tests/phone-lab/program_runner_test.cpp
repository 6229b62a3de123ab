// Pushed programs run by the lab: written into its folder and started there, with the phone's
// folder in their arguments turned into the lab's, /dev/null for input and output; their end
// is reported, and the runner ends what still runs. The program here is a shell script, as a
// pushed file may be.
#include "tools/phone-lab/program_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace phonelab {
namespace {

// Writes what it was started with (for a script, $0 is the file the system ran), where, and
// with which input and error output, then waits or exits.
const std::string kScript =
    "#!/bin/sh\n"
    "echo \"$0 $*\" > \"$2/started.tmp\"\n"
    "pwd >> \"$2/started.tmp\"\n"
    "readlink /proc/$$/fd/0 /proc/$$/fd/2 >> \"$2/started.tmp\"\n"
    "mv \"$2/started.tmp\" \"$2/started\"\n"
    "[ \"$1\" = wait ] && exec sleep 600\n"
    "exit 3\n";

std::string ReadWhenThere(const std::filesystem::path& path) {
  // The program writes the file whole (a rename); bounded by ten seconds.
  for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(ProgramRunnerTest, RunsAPushedProgramInTheLabsFolder) {
  std::string folder;
  pid_t pid = -1;
  {
    ProgramRunner runner("");
    std::string error;
    ASSERT_TRUE(runner.Start(&error)) << error;
    folder = runner.folder();
    pid =
        runner.Launch("/data/local/tmp/kavlen-relay", kScript, {"wait", "/data/local/tmp"}, &error);
    ASSERT_GT(pid, 0) << error;
    const std::string tmp = folder + "/data/local/tmp";
    EXPECT_EQ(ReadWhenThere(tmp + "/started"),
              tmp + "/kavlen-relay wait " + tmp + "\n" + tmp + "\n/dev/null\n/dev/null\n");
    EXPECT_EQ(
        std::filesystem::status(tmp + "/kavlen-relay").permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);
    EXPECT_TRUE(runner.Reap().empty());  // still running
  }
  // The runner ended the program, and its own folder went with it.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(ProgramRunnerTest, ReportsTheEndAndStartsAgainOverARunningCopy) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("phone-lab-runner-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  {
    ProgramRunner runner(folder.string());
    std::string error;
    ASSERT_TRUE(runner.Start(&error)) << error;
    const std::string tmp = folder.string() + "/data/local/tmp";
    const pid_t waiting = runner.Launch("/data/local/tmp/p", kScript, {"wait", tmp}, &error);
    ASSERT_GT(waiting, 0) << error;
    ReadWhenThere(tmp + "/started");
    std::filesystem::remove(tmp + "/started");
    // A second push of the same name while the first copy runs.
    const pid_t quick = runner.Launch("/data/local/tmp/p", kScript, {"exit", tmp}, &error);
    ASSERT_GT(quick, 0) << error;
    ReadWhenThere(tmp + "/started");
    std::vector<std::string> ended;
    for (int i = 0; i < 1000 && ended.empty(); ++i) {
      ended = runner.Reap();
      if (ended.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0], "/data/local/tmp/p (pid " + std::to_string(quick) + ") exited with 3");
    EXPECT_EQ(::kill(waiting, 0), 0);

    EXPECT_EQ(runner.Launch("/system/bin/sh", kScript, {}, &error), -1);
    EXPECT_NE(error.find("not under /data/local/tmp"), std::string::npos);
  }
  // A folder given to the runner stays.
  EXPECT_TRUE(std::filesystem::exists(folder));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace phonelab
