#include "app/crash.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process/state.h"

namespace kavlen {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A crashing child writes the report in its current folder and signals StopEvent, which wakes
// its other threads, before it ends with the original signal.
TEST(CrashHandlerTest, WritesTheReportSignalsStopAndEndsTheProcess) {
  fs::path folder = fs::temp_directory_path() / ("kavlen-crash-" + std::to_string(getpid()));
  fs::create_directories(folder);
  pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.c_str()) != 0) _exit(3);
    ResetProcessState();
    InstallCrashHandler(2000);
    std::thread waiter([] {
      if (StopEvent().Wait(kInfinite)) {
        FILE* f = fopen("stopped", "w");
        if (f) fclose(f);
      }
    });
    waiter.detach();
    raise(SIGSEGV);
    _exit(4);  // not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string report = ReadFile(folder / kCrashReportName);
  EXPECT_NE(report.find("signal 11"), std::string::npos) << report;
  EXPECT_TRUE(fs::exists(folder / "stopped"));
  EXPECT_EQ(fs::status(folder / kCrashReportName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write)
      << "the report holds addresses: the user's alone";
  fs::remove_all(folder);
}

// The current folder may be one others can write. A report name prepared there as a link, or
// as a second name of another file, is not written through.
TEST(CrashHandlerTest, NeverWritesThroughAPreparedName) {
  fs::path folder = fs::temp_directory_path() / ("kavlen-crash-link-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const fs::path victim = folder / "victim";
  for (bool hard_link : {false, true}) {
    SCOPED_TRACE(hard_link ? "hard link" : "symbolic link");
    fs::remove(folder / kCrashReportName);
    { std::ofstream(victim) << "keep"; }
    if (hard_link)
      fs::create_hard_link(victim, folder / kCrashReportName);
    else
      fs::create_symlink(victim, folder / kCrashReportName);
    pid_t child = fork();
    if (child == 0) {
      if (chdir(folder.c_str()) != 0) _exit(3);
      ResetProcessState();
      InstallCrashHandler(0);
      raise(SIGSEGV);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(ReadFile(victim), "keep");
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kavlen
