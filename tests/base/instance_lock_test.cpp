/*
 * Exercises InstanceLock::Acquire against a real folder on disk and tells its three results apart:
 * acquired, already held, and refused. The fixture gives each test an empty private folder, which
 * the first two tests pass to Acquire explicitly. The last test leaves the folder argument out, so
 * that the choice between XDG_RUNTIME_DIR and /run is what gets tested. Cases that need a file or
 * folder of another user hand it over with chown and are skipped unless the tests run as root.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "base/platform.h"

namespace kavlen {
namespace {

namespace fs = std::filesystem;

constexpr char kName[] = "InternetSharingMutex";

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test runs that overlap in time out of each other's
    // folder.
    folder_ = fs::temp_directory_path() /
              ("kavlen-lock-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // Set explicitly because the umask decides what create_directories leaves, and Acquire refuses
    // a folder that others may write.
    fs::permissions(folder_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(folder_); }

 public:
  // Public because the plant functions reach these members through a base class reference, which
  // protected access from a derived test class does not allow.
  fs::path lock_file() const { return folder_ / (std::string(kName) + ".lock"); }

  fs::path folder_;
};

TEST_F(InstanceLockTest, OneHolderAtATime) {
  std::unique_ptr<InstanceLock> first, second;
  ASSERT_EQ(InstanceLock::Acquire(kName, &first, folder_.string()),
            InstanceLock::Result::kAcquired);
  EXPECT_EQ(InstanceLock::Acquire(kName, &second, folder_.string()),
            InstanceLock::Result::kAlreadyExists);
  // The lock file must have mode 0600 exactly; the mask drops the file type and keeps the
  // permission and set-id bits.
  EXPECT_EQ(fs::status(lock_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Destroying the holder is what frees the name, so the same call that just failed now succeeds.
  first.reset();
  EXPECT_EQ(InstanceLock::Acquire(kName, &second, folder_.string()),
            InstanceLock::Result::kAcquired);
}

// What another local user could prepare to keep the program from starting, or to make it
// create a file elsewhere. Each is refused, and nothing is created through it.
TEST_F(InstanceLockTest, RefusesWhatAnotherUserCouldPlant) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(InstanceLockTest&)> plant;
  };
  const fs::path victim = folder_ / "victim";
  const Case cases[] = {
      {"a dangling link", false,
       [&victim](InstanceLockTest& t) { fs::create_symlink(victim, t.lock_file()); }},
      {"a link to a file", false,
       [&victim](InstanceLockTest& t) {
         int fd = open(victim.c_str(), O_WRONLY | O_CREAT, 0600);
         ASSERT_GE(fd, 0);
         close(fd);
         fs::create_symlink(victim, t.lock_file());
       }},
      {"a folder others may write (as /tmp)", false,
       [](InstanceLockTest& t) { fs::permissions(t.folder_, fs::perms::all); }},
      {"another user's file", true,
       [](InstanceLockTest& t) {
         int fd = open(t.lock_file().c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_GE(fd, 0);
         close(fd);
         ASSERT_EQ(chown(t.lock_file().c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) {
      std::cout << "skipped (needs root to act as another user): " << c.name << "\n";
      continue;
    }
    bool victim_existed_before = false;
    // Starts every case from an empty folder with mode 0700; otherwise a link or the open
    // permissions of the case before could cause the refusal.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
    c.plant(*this);
    // Taken after planting, since one case creates the victim itself. For the dangling link this
    // is false and must still be false after Acquire.
    victim_existed_before = fs::exists(victim);
    std::unique_ptr<InstanceLock> lock;
    EXPECT_EQ(InstanceLock::Acquire(kName, &lock, folder_.string()), InstanceLock::Result::kFailed);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(fs::exists(victim), victim_existed_before) << "a file was made through the link";
  }
}

// Without a folder given, the lock lives in the runtime folder the environment names, but only
// when that folder is this user's own: one that came along from another user's session is
// passed over for this user's default place (/run for root) rather than refusing every start.
TEST_F(InstanceLockTest, TheRuntimeFolderCountsWhenItIsThisUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1), 0);
  // A name of its own keeps this test, which writes to the real /run, away from a running
  // program's lock.
  const std::string name = std::string(kName) + "-test-" + std::to_string(getpid());
  const fs::path in_run = fs::path("/run") / (name + ".lock");
  const fs::path in_folder = folder_ / (name + ".lock");

  std::unique_ptr<InstanceLock> lock;
  EXPECT_EQ(InstanceLock::Acquire(name, &lock), InstanceLock::Result::kAcquired);
  EXPECT_TRUE(fs::exists(in_folder));
  lock.reset();
  // Removed so that the later check on this path can only see a file made by the second Acquire.
  fs::remove(in_folder);

  ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0);  // another user's runtime folder
  EXPECT_EQ(InstanceLock::Acquire(name, &lock), InstanceLock::Result::kAcquired);
  EXPECT_TRUE(fs::exists(in_run));
  EXPECT_FALSE(fs::exists(in_folder));
  lock.reset();
  fs::remove(in_run);

  // A variable that was unset is unset again, not left as an empty string.
  if (before)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace kavlen
