// The Linux process list and ending a process, tried only on a dummy "adb" that the test
// starts itself (a copy of sleep under that name) and ends by its own id.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "android/adb/android_device.h"
#include "android/adb/android_platform.h"
#include "base/event.h"

extern char** environ;

namespace kavlen {
namespace {

bool Listed(std::uint64_t id, std::string* name) {
  std::vector<ProcessEntry> processes;
  SystemError error = 0;
  EXPECT_TRUE(platform::ListProcesses(&processes, &error));
  for (const ProcessEntry& p : processes)
    if (p.id == id) {
      *name = p.name;
      return true;
    }
  return false;
}

TEST(ProcessTable, FindsAndEndsADummyAdbByItsId) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("kavlen-adb-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::filesystem::path dummy = folder / "adb";
  std::filesystem::copy_file("/bin/sleep", dummy,
                             std::filesystem::copy_options::overwrite_existing);
  const char* argv[] = {"adb", "60", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, dummy.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ),
            0);

  // The new process shows its own name once it has started the copy.
  std::string name;
  std::uint64_t deadline = MonotonicMs() + 10000;
  while (!(Listed(static_cast<std::uint64_t>(pid), &name) && name == "adb") &&
         MonotonicMs() < deadline)
    SleepMs(10);
  EXPECT_EQ(name, "adb");
  EXPECT_TRUE(IsAdbProcessName(name));

  EXPECT_TRUE(platform::EndProcess(static_cast<std::uint64_t>(pid)));
  // Ended but not yet collected, it no longer counts as running.
  deadline = MonotonicMs() + 10000;
  while (Listed(static_cast<std::uint64_t>(pid), &name) && MonotonicMs() < deadline) SleepMs(10);
  EXPECT_FALSE(Listed(static_cast<std::uint64_t>(pid), &name));

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  std::filesystem::remove_all(folder);
}

TEST(ProcessTable, RefusesIdsThatAreNoSingleProcess) {
  // 0 would be the caller's whole process group; the caller itself is never ended.
  EXPECT_FALSE(platform::EndProcess(0));
  EXPECT_FALSE(platform::EndProcess(static_cast<std::uint64_t>(getpid())));
  EXPECT_FALSE(platform::EndProcess(0xFFFFFFFFull));  // -1 as a pid_t: every process
}

}  // namespace
}  // namespace kavlen
