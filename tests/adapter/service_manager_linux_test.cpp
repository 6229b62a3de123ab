// The Linux service manager for real: a registry in a temporary folder and the kbservice
// daemon from the build as a separate process. The test process adopts the daemons (they
// are detached from the manager) so that it can reap them, and ends only the ones it
// started, by their process id.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/host_service.h"
#include "adapter/service_manager.h"
#include "adapter/service_registry.h"
#include "base/event.h"
#include "tests/fakes/recording_ui.h"

namespace kavlen {
namespace {

// KAVLEN_BIN_DIR is a macro that has to be defined when this is compiled. The daemon, the
// command-line tool and the program path given to the host service steps are all built from it.
const std::string kBin = KAVLEN_BIN_DIR;
// Has to stay below kBin: both are initialised at run time, in the order they are defined here.
const std::string kDaemon = kBin + "/kbservice";

// A file that cannot be opened reads as an empty string, so an absent log and an empty one look
// alike here. Tests that care about absence ask std::filesystem::exists instead.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // name_ keeps the caller's pointer, so the name must outlive the object. The old value is copied
  // at once, because the setenv that follows may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_.empty())
      unsetenv(name_);
    else
      setenv(name_, old_.c_str(), 1);
  }

 private:
  const char* name_;
  std::string old_;
};

// Gives each test a registry folder of its own, a manager handle with all rights and a list of
// daemons to end. A test that starts a daemon calls Track() after the start; TearDown() relies on
// that to leave no process behind.
class LinuxServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As a subreaper this process becomes the parent of its orphaned descendants in place of init.
    // Without it waitpid in Reaped() could not see a daemon that was detached, or one that the
    // command-line tool started before it exited.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // A writable array, because mkdtemp replaces the X characters in place; the finished name is
    // copied into root_ afterwards.
    char pattern[] = "/tmp/kavlen-svc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // mkdtemp creates the folder with mode 0700. The test that acts as another user needs to get
    // through it to the service's folder and socket.
    chmod(root_.c_str(), 0755);
    // Set before the manager is opened, and inherited by the tools that RunTool() spawns, so that
    // they work on the same folder as the manager here.
    root_env_ = std::make_unique<ScopedEnv>(kRegistryRootVariable, root_);
    services_ = OpenPlatformServiceManager();
    ASSERT_EQ(services_->OpenManager(kManagerAllAccess, &manager_), kServiceOk);
  }

  void TearDown() override {
    // gtest runs TearDown() even after a fatal failure in SetUp(). manager_ is then still kNone,
    // and services_ may be null.
    if (manager_ != ServiceHandle::kNone) services_->Close(manager_);
    // The daemons are ended while their folders still exist; only then is the registry deleted and
    // the variable put back.
    for (pid_t pid : started_) End(pid);
    std::filesystem::remove_all(root_);
    root_env_.reset();
  }

  // Takes the registry's key, not the service's name: the service "Kavlen" lives in the folder
  // "kavlen".
  std::string Folder(const std::string& key) const { return root_ + "/" + key; }

  // The process the manager recorded for a service, remembered so the test can end it.
  pid_t Track(const std::string& key) {
    // The process id is the first field of the file. If the file is missing or does not start with
    // a number, pid stays 0 and nothing is remembered.
    std::istringstream fields(ReadFile(Folder(key) + "/" + kProcessFile));
    pid_t pid = 0;
    fields >> pid;
    // The ids are later passed to kill(), where 0 means the test's own process group, 1 is init
    // and negative values reach whole groups. None of them may enter the set.
    if (pid > 1) started_.insert(pid);
    return pid;
  }

  // Waits, bounded, until our adopted daemon `pid` has ended, and reaps it.
  static bool Reaped(pid_t pid, std::uint32_t timeout_ms) {
    // The deadline is checked only after waitpid has been tried, so a timeout of 0 makes exactly
    // one attempt and does not sleep.
    std::uint64_t deadline = MonotonicMs() + timeout_ms;
    for (;;) {
      pid_t done = waitpid(pid, nullptr, WNOHANG);
      // ECHILD means there is no such child any more, as when the test has already reaped the
      // daemon itself. That counts as ended, so asking twice about the same process is fine.
      if (done == pid || (done < 0 && errno == ECHILD)) return true;
      if (MonotonicMs() >= deadline) return false;
      SleepMs(10);
    }
  }

  // Goes from asking to forcing: SIGTERM, up to five seconds to leave, then SIGKILL. The first
  // check keeps a signal from going to an id that was already reaped and may now belong to another
  // process. The last waitpid may block without a limit because SIGKILL cannot be caught or
  // ignored.
  void End(pid_t pid) {
    if (Reaped(pid, 0)) return;
    kill(pid, SIGTERM);
    if (Reaped(pid, 5000)) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  // A definition the registry accepts as it stands. Tests change one thing in it, so that a
  // refusal can have only that one cause.
  ServiceDefinition Definition(const std::string& name = "Kavlen",
                               const std::string& executable = kDaemon) {
    ServiceDefinition definition;
    definition.name = name;
    definition.display_name = name;
    definition.type = kServiceOwnProcess;
    definition.start_type = kStartAutomatic;
    definition.error_control = kErrorControlNormal;
    definition.executable = executable;
    return definition;
  }

  // A failed creation is reported but does not end the test; the caller then goes on with whatever
  // the manager left in the handle, which starts as kNone.
  ServiceHandle Create(const ServiceDefinition& definition,
                       std::uint32_t access = kServiceAllAccess) {
    ServiceHandle service = ServiceHandle::kNone;
    EXPECT_EQ(services_->CreateService(manager_, definition, access, &service), kServiceOk);
    return service;
  }

  // The handle needs the right to query. A failed query is reported as a test failure, and the
  // returned state then means nothing.
  std::uint32_t State(ServiceHandle service) {
    ServiceStatus status;
    EXPECT_EQ(services_->QueryStatus(service, &status), kServiceOk);
    return status.state;
  }

  std::string root_;
  // Held by pointer because the folder's name is known only inside SetUp(), and because TearDown()
  // decides when the old value returns.
  std::unique_ptr<ScopedEnv> root_env_;
  std::unique_ptr<ServiceManager> services_;
  ServiceHandle manager_ = ServiceHandle::kNone;
  // A set, so that a daemon tracked twice is ended once.
  std::set<pid_t> started_;
};

TEST_F(LinuxServiceManagerTest, RunsTheHostServiceThroughItsWholeLife) {
  ServiceHandle service = Create(Definition());
  EXPECT_EQ(State(service), kServiceStopped);
  // Read straight from the disk, not through the manager, so the stored form itself is checked:
  // one key=value pair to a line.
  std::string stored = ReadFile(Folder("kavlen") + "/" + kDefinitionFile);
  EXPECT_NE(stored.find("executable=" + kDaemon + "\n"), std::string::npos) << stored;

  ASSERT_EQ(services_->Start(service), kServiceOk);
  pid_t pid = Track("kavlen");
  ASSERT_GT(pid, 1);
  // No wait comes before this check: for a daemon without a start delay, Start() is expected to
  // return with the service already running.
  EXPECT_EQ(State(service), kServiceRunning);
  EXPECT_EQ(services_->Start(service), kErrorServiceAlreadyRunning);

  // The codes arrive, in the order they were sent; a code the service does not know is
  // refused and not logged.
  for (std::uint32_t code : {131u, 128u, 129u}) {
    ServiceStatus status;
    EXPECT_EQ(services_->Control(service, code, &status), kServiceOk) << code;
    EXPECT_EQ(status.state, kServiceRunning);
  }
  EXPECT_EQ(services_->Control(service, 130, nullptr), kErrorInvalidServiceControl);
  // The whole log is compared, one code to a line, so a lost, repeated or reordered code fails the
  // test, and so does the refused 130.
  EXPECT_EQ(ReadFile(Folder("kavlen") + "/" + kControlLogFile), "131\n128\n129\n");

  // Deleting a running service only marks it; it goes when it stops.
  EXPECT_EQ(services_->Delete(service), kServiceOk);
  EXPECT_EQ(services_->Delete(service), kErrorServiceMarkedForDelete);
  // The daemon is still running, yet the answer is now the mark and no longer "already running" as
  // above: the mark is looked at first. It also keeps the name taken, as the creation below shows.
  EXPECT_EQ(services_->Start(service), kErrorServiceMarkedForDelete);
  ServiceHandle again = ServiceHandle::kNone;
  EXPECT_EQ(services_->CreateService(manager_, Definition(), kServiceAllAccess, &again),
            kErrorServiceMarkedForDelete);

  ServiceStatus stopping;
  EXPECT_EQ(services_->Control(service, kControlStop, &stopping), kServiceOk);
  EXPECT_EQ(stopping.state, kServiceStopPending);
  // The stop reply says only that the stop is pending. Looking for the folder without waiting for
  // the process to end would race with the daemon.
  ASSERT_TRUE(Reaped(pid, 5000));
  EXPECT_EQ(services_->Close(service), kServiceOk);

  ServiceHandle gone = ServiceHandle::kNone;
  EXPECT_EQ(services_->OpenService(manager_, "Kavlen", kServiceQueryStatus, &gone),
            kErrorServiceDoesNotExist);
  EXPECT_FALSE(std::filesystem::exists(Folder("kavlen")));
}

// A service whose registry was removed under it (a test's temporary folder, say) can never be
// reached or stopped again, so it ends itself.
TEST_F(LinuxServiceManagerTest, AServiceNobodyCanReachEndsItself) {
  ServiceHandle service = Create(Definition());
  ASSERT_EQ(services_->Start(service), kServiceOk);
  // Has to come before the folder is removed, since the process id is read from a file inside it.
  pid_t pid = Track("kavlen");
  services_->Close(service);
  std::filesystem::remove_all(Folder("kavlen"));
  // Nobody tells the daemon that its folder is gone; it has to notice by itself, hence a longer
  // limit than the 5000 ms used after a stop.
  EXPECT_TRUE(Reaped(pid, 10000));
}

TEST_F(LinuxServiceManagerTest, DeletesAStoppedServiceAtOnce) {
  ServiceHandle service = Create(Definition());
  EXPECT_EQ(services_->Delete(service), kServiceOk);
  EXPECT_FALSE(std::filesystem::exists(Folder("kavlen")));
  ServiceStatus status;
  // The handle outlives the service: a query through it says the service does not exist, not that
  // the handle is bad. It can still be closed, but only once.
  EXPECT_EQ(services_->QueryStatus(service, &status), kErrorServiceDoesNotExist);
  EXPECT_EQ(services_->Close(service), kServiceOk);
  EXPECT_EQ(services_->Close(service), kErrorInvalidHandle);
}

TEST_F(LinuxServiceManagerTest, NamesAreComparedWithoutCase) {
  ServiceHandle service = Create(Definition("Kavlen"));
  ServiceHandle other = ServiceHandle::kNone;
  // Both spellings lead to the key "kavlen", so the second creation meets the first service's
  // entry.
  EXPECT_EQ(services_->CreateService(manager_, Definition("KAVLEN"), kServiceAllAccess, &other),
            kErrorServiceExists);
  EXPECT_EQ(services_->OpenService(manager_, "kavlen", kServiceQueryStatus, &other), kServiceOk);
  services_->Close(other);
  services_->Close(service);
}

// Names and paths that would reach the file system are refused before they do.
TEST_F(LinuxServiceManagerTest, RefusesNamesAndPathsThatAreNotPlain) {
  struct Case {
    ServiceDefinition definition;
    ServiceError expected;
  };
  // The first seven rows have a bad name; 65 characters is one more than the longest name allowed.
  // The last three keep a good name and spoil the executable: a relative path, a line break that
  // would put a second executable= line into the stored definition, and an empty path.
  std::vector<Case> cases = {
      {Definition(""), kErrorInvalidName},
      {Definition("../escape"), kErrorInvalidName},
      {Definition("a/b"), kErrorInvalidName},
      {Definition(".lock"), kErrorInvalidName},
      {Definition("-option"), kErrorInvalidName},
      {Definition("two words"), kErrorInvalidName},
      {Definition(std::string(65, 'k')), kErrorInvalidName},
      {Definition("Kavlen", "kbservice"), kErrorInvalidParameter},
      {Definition("Kavlen", kDaemon + "\nexecutable=/bin/sh"), kErrorInvalidParameter},
      {Definition("Kavlen", ""), kErrorInvalidParameter},
  };
  for (const Case& c : cases) {
    ServiceHandle service = ServiceHandle::kNone;
    EXPECT_EQ(services_->CreateService(manager_, c.definition, kServiceAllAccess, &service),
              c.expected)
        << c.definition.name << " " << c.definition.executable;
    // A refusal must not hand out a handle along with the error.
    EXPECT_EQ(service, ServiceHandle::kNone);
  }
  for (const char* name : {"..", "../kavlen", "a/b", ""}) {
    ServiceHandle service = ServiceHandle::kNone;
    EXPECT_EQ(services_->OpenService(manager_, name, kServiceQueryStatus, &service),
              kErrorInvalidName)
        << name;
  }
  // Nothing was written outside the registry's own files.
  std::vector<std::string> left;
  // The registry may or may not have created its .lock file by now, so both are accepted. The same
  // file is why ".lock" cannot be a service name: the service's folder would have that very path.
  for (const auto& item : std::filesystem::directory_iterator(root_))
    left.push_back(item.path().filename().string());
  EXPECT_TRUE(left.empty() || (left.size() == 1 && left[0] == ".lock")) << left.size();
}

TEST_F(LinuxServiceManagerTest, ReportsWhyAServiceCannotStartOrTakeAControl) {
  // Creating a service does not look for its executable; only starting it does, so this definition
  // is stored without complaint.
  ServiceHandle missing = Create(Definition("Missing", root_ + "/no-such-program"));
  EXPECT_EQ(services_->Start(missing), kErrorFileNotFound);

  // A program that ends without ever answering never came up.
  ServiceHandle silent = Create(Definition("Silent", "/bin/true"));
  EXPECT_EQ(services_->Start(silent), kErrorServiceRequestTimeout);
  // A failed start may still have left a process to reap. If none is recorded, Track() gets 0 and
  // does nothing.
  Track("silent");
  EXPECT_EQ(State(silent), kServiceStopped);

  ServiceDefinition disabled_definition = Definition("Disabled");
  disabled_definition.start_type = kStartDisabled;
  ServiceHandle disabled = Create(disabled_definition);
  // The executable is the real daemon, so the start type is the only reason left for the refusal.
  EXPECT_EQ(services_->Start(disabled), kErrorServiceDisabled);

  EXPECT_EQ(services_->Control(missing, 131, nullptr), kErrorServiceNotActive);
  // The service is not running, yet 0 and 256 give a different error from 131: the code's range is
  // checked before the service's state.
  EXPECT_EQ(services_->Control(missing, 0, nullptr), kErrorInvalidParameter);
  EXPECT_EQ(services_->Control(missing, 256, nullptr), kErrorInvalidParameter);

  ServiceHandle nothing = ServiceHandle::kNone;
  EXPECT_EQ(services_->OpenService(manager_, "Nothing", kServiceQueryStatus, &nothing),
            kErrorServiceDoesNotExist);
  for (ServiceHandle handle : {missing, silent, disabled})
    EXPECT_EQ(services_->Close(handle), kServiceOk);
}

// A handle carries only the rights it was opened with.
TEST_F(LinuxServiceManagerTest, HandlesCarryOnlyTheRightsAskedFor) {
  // Closing the creating handle leaves the service in the registry. The handles opened below each
  // start from the rights they ask for.
  services_->Close(Create(Definition()));
  ServiceHandle query = ServiceHandle::kNone;
  ASSERT_EQ(services_->OpenService(manager_, "Kavlen", kServiceQueryStatus, &query), kServiceOk);
  EXPECT_EQ(services_->Start(query), kErrorAccessDenied);
  EXPECT_EQ(services_->Delete(query), kErrorAccessDenied);
  // The service is stopped, and a handle with full rights would get kErrorServiceNotActive here.
  // Access denied shows that the rights are checked before the state.
  EXPECT_EQ(services_->Control(query, kControlStop, nullptr), kErrorAccessDenied);
  EXPECT_EQ(services_->Control(query, 131, nullptr), kErrorAccessDenied);

  ServiceHandle control = ServiceHandle::kNone;
  ASSERT_EQ(services_->OpenService(manager_, "Kavlen", kServiceUserDefinedControl, &control),
            kServiceOk);
  ServiceStatus status;
  // Rights do not imply one another: being allowed to send codes does not include being allowed to
  // query.
  EXPECT_EQ(services_->QueryStatus(control, &status), kErrorAccessDenied);

  ServiceHandle connect_only = ServiceHandle::kNone;
  ASSERT_EQ(services_->OpenManager(kManagerConnect, &connect_only), kServiceOk);
  ServiceHandle created = ServiceHandle::kNone;
  EXPECT_EQ(
      services_->CreateService(connect_only, Definition("Other"), kServiceAllAccess, &created),
      kErrorAccessDenied);
  // A service handle is not a manager handle.
  EXPECT_EQ(services_->OpenService(query, "Kavlen", kServiceQueryStatus, &created),
            kErrorInvalidHandle);
  for (ServiceHandle handle : {query, control, connect_only}) services_->Close(handle);
}

TEST_F(LinuxServiceManagerTest, AStartingServiceTakesNoControlsYet) {
  // Must be set before Start(), since a process receives its environment when it is started. A
  // minute is far longer than the checks take, so the service is still starting at each of them;
  // TearDown() ends it early.
  ScopedEnv slow("KBSERVICE_START_DELAY_MS", "60000");
  ServiceHandle service = Create(Definition());
  ASSERT_EQ(services_->Start(service), kServiceOk);
  Track("kavlen");
  EXPECT_EQ(State(service), kServiceStartPending);
  EXPECT_EQ(services_->Control(service, 131, nullptr), kErrorServiceCannotAcceptControl);
  EXPECT_EQ(services_->Start(service), kErrorServiceAlreadyRunning);
  // The refused 131 must not even have created the log.
  EXPECT_FALSE(std::filesystem::exists(Folder("kavlen") + "/" + kControlLogFile));
  services_->Close(service);
}

// Without the right to write the registry, a caller stands where a user without
// administrator rights stands: it may connect, look and send the service its codes, but not
// open the manager for changes, change the service, or stop it on its socket.
TEST_F(LinuxServiceManagerTest, CallersWhoCannotWriteTheRegistryMayOnlyLookAndSendCodes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ServiceHandle service = Create(Definition());
  ASSERT_EQ(services_->Start(service), kServiceOk);
  Track("kavlen");
  std::string socket_path = Folder("kavlen") + "/" + kControlSocketFile;

  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so that neither gtest's reporting nor the fixture's TearDown()
  // runs a second time on the copied state. The group is dropped before the user, because setgid
  // is no longer permitted once root is given up.
  if (child == 0) {
    // Each failed expectation ends the child with its own code.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    // Opened after the change of user, so the manager meets the registry with the new user's
    // rights and not with root's.
    std::unique_ptr<ServiceManager> services = OpenPlatformServiceManager();
    ServiceHandle manager = ServiceHandle::kNone;
    if (services->OpenManager(kManagerAllAccess, &manager) != kErrorAccessDenied) _exit(11);
    if (services->OpenManager(kManagerConnect, &manager) != kServiceOk) _exit(12);
    ServiceHandle handle = ServiceHandle::kNone;
    if (services->OpenService(manager, "Kavlen", kServiceAllAccess, &handle) != kErrorAccessDenied)
      _exit(13);
    if (services->OpenService(manager, "Kavlen", kServiceQueryStatus | kServiceUserDefinedControl,
                              &handle) != kServiceOk)
      _exit(14);
    ServiceStatus status;
    if (services->QueryStatus(handle, &status) != kServiceOk || status.state != kServiceRunning)
      _exit(15);
    if (services->Control(handle, 128, nullptr) != kServiceOk) _exit(16);
    // The service itself refuses a stop from another user.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte is held back, so the path stays null-terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(17);
    const char request[] = "control 1\n";
    // The terminating null is not part of the line, hence one byte less than the array.
    if (send(sock, request, sizeof request - 1, 0) != sizeof request - 1) _exit(18);
    char reply[64] = {};
    if (recv(sock, reply, sizeof reply - 1, 0) <= 0) _exit(19);
    if (std::string(reply) != "error 5\n") _exit(20);
    _exit(0);
  }
  int status = 0;
  // Waits for this child by id; waiting for any child could reap the daemon instead.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The code names the step that failed: 14, for example, means the service could not be opened
  // for querying and sending codes.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Only the code sent through the manager is logged; the stop refused on the socket leaves no
  // line.
  EXPECT_EQ(ReadFile(Folder("kavlen") + "/" + kControlLogFile), "128\n");
  EXPECT_EQ(State(service), kServiceRunning);
  services_->Close(service);
}

struct ToolResult {
  // Stays -1 when the tool could not be run, and is also -1 when a signal ended it, so it cannot
  // be mistaken for a real exit code.
  int exit_code = -1;
  std::string output;
};

// Runs kavlen-services with `args` against this test's registry.
ToolResult RunTool(std::vector<std::string> args) {
  std::string tool = kBin + "/kavlen-services";
  // Must come before the pointers are collected: the insertion moves the strings, and argv points
  // into them.
  args.insert(args.begin(), tool);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  // Both ends close when the tool is executed. The copy that dup2 puts on descriptor 1 does not
  // carry the flag, so the tool keeps just its standard output; standard error is not captured.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process holds a write end, the read loop below would never see the end of the
  // output.
  close(out[1]);
  ToolResult result;
  if (spawned != 0) {
    close(out[0]);
    return result;
  }
  char buffer[256];
  // The output is drained before waitpid; the other way round, a tool that filled the pipe would
  // block and never exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    result.output.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST_F(LinuxServiceManagerTest, TheCommandLineToolManagesTheSameRegistry) {
  EXPECT_EQ(RunTool({"create", "Kavlen", kDaemon, "auto"}).exit_code, 0);
  ToolResult query = RunTool({"query", "Kavlen"});
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_EQ(query.output, "Kavlen: stopped\n");

  EXPECT_EQ(RunTool({"start", "Kavlen"}).exit_code, 0);
  // The daemon's parent, the tool, has already exited; the subreaper setting makes the daemon this
  // process's child.
  pid_t pid = Track("kavlen");
  // The tool prints the name as it was typed, not as it was stored.
  EXPECT_EQ(RunTool({"query", "kavlen"}).output, "kavlen: running\n");
  EXPECT_EQ(RunTool({"control", "Kavlen", "131"}).exit_code, 0);
  // The exit codes tell two kinds of failure apart: 2 for a command line the tool rejects, such as
  // code 1 or an unknown command, and 1 for a request that fails, such as the unknown code 130 or
  // a missing service.
  EXPECT_EQ(RunTool({"control", "Kavlen", "1"}).exit_code, 2);
  EXPECT_EQ(RunTool({"control", "Kavlen", "130"}).exit_code, 1);
  EXPECT_EQ(ReadFile(Folder("kavlen") + "/" + kControlLogFile), "131\n");

  EXPECT_EQ(RunTool({"stop", "Kavlen"}).exit_code, 0);
  ASSERT_TRUE(Reaped(pid, 5000));
  EXPECT_EQ(RunTool({"delete", "Kavlen"}).exit_code, 0);
  EXPECT_EQ(RunTool({"query", "Kavlen"}).exit_code, 1);
  EXPECT_EQ(RunTool({"query", "../kavlen"}).exit_code, 1);
  EXPECT_EQ(RunTool({"frobnicate", "Kavlen"}).exit_code, 2);
}

// The program's own steps against the real manager and daemon, with real pauses.
class HostServiceOnLinuxTest : public LinuxServiceManagerTest {
 protected:
  HostServiceSetup RealSetup() {
    HostServiceSetup setup;
    // Only borrowed: the fixture keeps ownership, so the setup must not outlive the test.
    setup.services = services_.get();
    // Names a program in the build folder, which is also where kbservice lies.
    setup.program_path = [] { return kBin + "/kavlen"; };
    return setup;
  }
  RecordingUi ui_;
};

TEST_F(HostServiceOnLinuxTest, InstallsStartsAndSendsTheCodes) {
  InstallHostService(RealSetup());
  // Tracked before anything is checked, so that the daemon is ended even if a check fails.
  Track("kavlen");
  // The text after << is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(ui_.Boxes().empty()) << ui_.Boxes().front().text;
  std::vector<std::string> statuses = {kTextLookingForService, kTextCreatingService,
                                       kTextStartingService};
  EXPECT_EQ(ui_.History(kControlStatus), statuses);

  SendHostServiceControl(RealSetup(), 131);
  SendHostServiceControl(RealSetup(), 128);
  SendHostServiceControl(RealSetup(), 129);
  EXPECT_EQ(ReadFile(Folder("kavlen") + "/" + kControlLogFile), "131\n128\n129\n");

  // A second start-up finds it running and leaves it be.
  InstallHostService(RealSetup());
  EXPECT_TRUE(ui_.Boxes().empty());
  // Had the service been created or started again, a later status would be the last one.
  EXPECT_EQ(ui_.History(kControlStatus).back(), kTextLookingForService);
}

TEST_F(HostServiceOnLinuxTest, RemovesTheObsoleteServiceOnceItStops) {
  ServiceHandle old = Create(Definition("KavlenBerry"));
  ASSERT_EQ(services_->Start(old), kServiceOk);
  pid_t pid = Track("kavlenberry");
  services_->Close(old);

  InstallHostService(RealSetup());
  Track("kavlen");
  EXPECT_TRUE(ui_.Boxes().empty()) << ui_.Boxes().front().text;
  EXPECT_EQ(ui_.History(kControlStatus).back(), kTextRemovingOldService);

  // The old service's entry goes when its daemon ends, so the lookup has to wait for that.
  ASSERT_TRUE(Reaped(pid, 5000));
  ServiceHandle gone = ServiceHandle::kNone;
  EXPECT_EQ(services_->OpenService(manager_, "KavlenBerry", kServiceQueryStatus, &gone),
            kErrorServiceDoesNotExist);
}

// A service that takes 6 s to come up: the user is told after five seconds of polling, and
// start-up goes on.
TEST_F(HostServiceOnLinuxTest, ASlowStartTimesOut) {
  // One second more than the five seconds of polling, so the start is still pending when the
  // polling gives up.
  ScopedEnv slow("KBSERVICE_START_DELAY_MS", "6000");
  InstallHostService(RealSetup());
  Track("kavlen");
  // An ASSERT, because the next lines index the list and must not run when it is empty.
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_EQ(ui_.Boxes()[0].text, kTextStartTimedOut);
  EXPECT_EQ(ui_.Boxes()[0].caption, "Error");
}

}  // namespace
}  // namespace kavlen
