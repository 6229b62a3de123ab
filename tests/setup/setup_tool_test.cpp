// The setup tool's flow against a network configuration and a service manager in memory:
// what the user is shown, what is left installed, that every step opened is closed in
// reverse order, and that no loop runs without end.
#include "setup/setup_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/fake_service_manager.h"

namespace kavlen {
namespace {

constexpr const char* kToolPath = "C:\\Program Files\\Kavlen\\AdapterSetup.exe";
constexpr const char* kInfPath = "C:\\Program Files\\Kavlen\\vepna.inf";
constexpr const char* kServicePath = "C:\\Program Files\\Kavlen\\KBService.exe";
// Only a prefix: the tests append a number and an ending, as in "oem3.inf" or "oem3.pnf".
constexpr const char* kOem = "C:\\Windows\\Inf\\oem";

// A network configuration in memory. Steps are logged by name; a step named in `fail` fails.
class FakeSetupPort : public SetupPort {
 public:
  // A file with `readable` false is still listed, but ReadHead gives nothing for it. With
  // `removable` false, attempts to delete it are logged and leave it in place.
  struct StoredFile {
    std::string content;
    bool readable = true;
    bool removable = true;
  };
  struct Box {
    std::string caption;
    std::string text;
    bool error_icon;
  };

  // Script.
  std::string tool_path = kToolPath;
  // Holds the names passed to Step. Calls that write their log entry themselves, such as "find",
  // "scan" or "remove-adapter", are not affected by it.
  std::set<std::string> fail;
  std::string lock_holder;  // set: another client holds the lock
  // Makes RemoveFoundAdapter fail every time while FindAdapter goes on finding, the case in which
  // a removal loop could run for ever.
  bool adapters_stick = false;
  // Duplicates are possible and meant to show: an install over an adapter that was not removed
  // leaves two entries.
  std::vector<std::string> adapters;  // hardware identifiers of installed adapters
  std::map<std::string, StoredFile> files;
  // May stay null; Sleep then does nothing and no time passes.
  FakeServiceManager* services = nullptr;  // its clock follows the tool's sleeps

  // Record.
  std::vector<std::string> log;
  std::vector<Box> boxes;
  std::vector<std::string> preinstalled;

  // One "caption: text" string for each box, in the order shown. The icon is not part of it and is
  // checked separately.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Box& box : boxes) texts.push_back(box.caption + ": " + box.text);
    return texts;
  }
  // Cuts the log down to the closing steps, in order. "apply" counts among them because its place
  // before the closing of the configuration is part of what the tests check.
  std::vector<std::string> Closes() const {
    std::vector<std::string> closes;
    for (const std::string& entry : log)
      if (entry.rfind("close", 0) == 0 || entry.rfind("release", 0) == 0 || entry == "apply" ||
          entry == "stop-runtime")
        closes.push_back(entry);
    return closes;
  }
  bool Logged(const std::string& entry) const {
    return std::find(log.begin(), log.end(), entry) != log.end();
  }

  std::string ToolPath() override { return tool_path; }
  SetupFileNames FileNames() override { return {"AdapterSetup.exe", "vepna.inf", "KBService.exe"}; }
  void ShowMessage(std::string_view text, std::string_view caption, bool error_icon) override {
    boxes.push_back({std::string(caption), std::string(text), error_icon});
  }
  void Sleep(std::uint32_t ms) override {
    if (services) services->Sleep(ms);
  }

  bool StartComponentRuntime() override { return Step("start-runtime"); }
  bool InitializeSecurity() override { return Step("security"); }
  bool CreateConfiguration() override { return Step("create"); }
  bool QueryWriteLock() override { return Step("lock-object"); }
  // Logs the timeout and client name within the entry, so a test can check both with one string. A
  // set `lock_holder` means refusal, and the name goes out through `holder`.
  bool AcquireWriteLock(std::uint32_t timeout_ms, std::string_view client,
                        std::string* holder) override {
    log.push_back("acquire " + std::to_string(timeout_ms) + " " + std::string(client));
    if (lock_holder.empty()) return true;
    *holder = lock_holder;
    return false;
  }
  bool InitializeConfiguration() override { return Step("initialize"); }
  bool QueryAdapterClass() override { return Step("class"); }
  bool QueryClassSetup() override { return Step("class-setup"); }

  // Remembers the identifier and the result, because RemoveFoundAdapter takes no argument and acts
  // on the latest search.
  bool FindAdapter(std::string_view hardware_id) override {
    log.push_back("find");
    found_ = std::find(adapters.begin(), adapters.end(), hardware_id) != adapters.end();
    found_id_ = hardware_id;
    return found_;
  }
  bool RemoveFoundAdapter() override {
    log.push_back("remove-adapter");
    // Removing without a successful search before it fails, just as a stuck adapter does.
    if (!found_ || adapters_stick) return false;
    // Takes out one entry only; with two adapters of the same identifier the caller has to search
    // and remove twice.
    adapters.erase(std::find(adapters.begin(), adapters.end(), found_id_));
    // One search allows one removal. The next needs a new FindAdapter call.
    found_ = false;
    return true;
  }
  // Appends without looking for an existing entry, so a forgotten removal becomes visible as a
  // second adapter.
  bool InstallAdapter(std::string_view hardware_id) override {
    if (!Step("install")) return false;
    adapters.emplace_back(hardware_id);
    return true;
  }

  // Lists the paths for which CompanionOf gives a name, which leaves out the ".pnf" files. The map
  // keeps them sorted, so the order is the same on every scan.
  std::vector<std::string> StoredSetupInformationFiles() override {
    log.push_back("scan");
    std::vector<std::string> paths;
    for (const auto& [path, file] : files)
      if (CompanionOf(path) != "") paths.push_back(path);
    return paths;
  }
  // Gives at most `bytes` bytes, and the whole content when the file is shorter. An unknown path
  // and an unreadable file look alike to the caller.
  std::optional<std::string> ReadHead(const std::string& path, std::size_t bytes) override {
    auto it = files.find(path);
    if (it == files.end() || !it->second.readable) return std::nullopt;
    return it->second.content.substr(0, bytes);
  }
  void UninstallSetupInformation(const std::string& path) override {
    log.push_back("uninstall-inf " + path);
    Erase(path);
  }
  void RemoveFile(const std::string& path) override {
    log.push_back("delete " + path);
    Erase(path);
  }
  // A path is recorded only on success, so `preinstalled` counts completed steps while the log
  // counts attempts.
  bool PreinstallDriver(const std::string& path) override {
    if (!Step("preinstall")) return false;
    preinstalled.push_back(path);
    return true;
  }

  void ReleaseClassSetup() override { log.push_back("release-class-setup"); }
  void ReleaseAdapterClass() override { log.push_back("release-class"); }
  bool ApplyChanges() override { return Step("apply"); }
  void CloseConfiguration() override { log.push_back("close-configuration"); }
  void CloseWriteLock() override { log.push_back("close-lock"); }
  void StopComponentRuntime() override { log.push_back("stop-runtime"); }

 private:
  // Logs before it answers, so a failing step is in the log as well. Tests can therefore ask
  // whether a step was tried, whatever came of it.
  bool Step(const std::string& name) {
    log.push_back(name);
    return !fail.count(name);
  }
  // Says nothing when the path is unknown or the file is stuck; the tool can notice only by
  // scanning again.
  void Erase(const std::string& path) {
    auto it = files.find(path);
    if (it != files.end() && it->second.removable) files.erase(it);
  }

  bool found_ = false;
  std::string found_id_;
};

// Gives every test a fresh pair of fakes already tied together. Tests that loop over cases build
// their own pair for each case, so nothing carries over between cases.
class SetupToolTest : public ::testing::Test {
 protected:
  // The port keeps a bare pointer to services_, which is declared first and so outlives it.
  SetupToolTest() { port_.services = &services_; }

  int RunTool(std::string_view command_line) { return RunSetup(command_line, port_, services_); }

  // A machine with the tool installed once before, and the obsolete service still there.
  void InstalledBefore() {
    port_.adapters = {kAdapterHardwareId};
    // Contains the adapter's identifier, so this file and its ".pnf" are to go. The oem7 pair
    // belongs to another device and has to survive.
    port_.files[std::string(kOem) + "3.inf"] = {"[Version]\r\n%VEPNA% = Install, root\\vepna\r\n"};
    port_.files[std::string(kOem) + "3.pnf"] = {"precompiled"};
    port_.files[std::string(kOem) + "7.inf"] = {"[Version]\r\nsomething, pci\\ven_8086\r\n"};
    port_.files[std::string(kOem) + "7.pnf"] = {"precompiled"};
    // The old executable path differs from kServicePath, so a service that was kept instead of
    // registered anew is caught by ExpectInstalledOnce.
    services_.AddService("Kavlen", kServiceRunning).definition.executable =
        "C:\\old\\KBService.exe";
    services_.AddService("KavlenBerry", kServiceRunning);
  }

  // Checks the state after a full installation: one adapter, the service's whole definition and no
  // obsolete service. An ASSERT in here leaves only this helper, not the calling test.
  void ExpectInstalledOnce() {
    EXPECT_EQ(port_.adapters, std::vector<std::string>{kAdapterHardwareId});
    // back() needs at least one completed pre-installation; the callers have run a successful
    // install before.
    EXPECT_EQ(port_.preinstalled.back(), kInfPath);
    const FakeServiceManager::Service* service = services_.Find("Kavlen");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->definition.name, "Kavlen");
    EXPECT_EQ(service->definition.display_name, "Kavlen");
    EXPECT_EQ(service->definition.type, kServiceOwnProcess);
    EXPECT_EQ(service->definition.start_type, kStartAutomatic);
    EXPECT_EQ(service->definition.error_control, kErrorControlNormal);
    EXPECT_EQ(service->definition.executable, kServicePath);
    EXPECT_EQ(service->definition.account, "");
    EXPECT_EQ(service->definition.password, "");
    // Starting and running both pass, since the tool does not wait for the service to come up.
    EXPECT_NE(service->state, kServiceStopped);
    EXPECT_EQ(services_.created_access(), kServiceAllAccess);
    EXPECT_EQ(services_.Find("KavlenBerry"), nullptr);
  }

  FakeServiceManager services_;
  FakeSetupPort port_;
};

TEST(SetupCommandTest, OnlyTheExactWordsStopOrUninstall) {
  struct Case {
    const char* line;
    SetupCommand command;
  } cases[] = {
      {"stopservice", SetupCommand::kStopService},
      {"uninstall", SetupCommand::kUninstall},
      {"", SetupCommand::kReinstall},
      {"Uninstall", SetupCommand::kReinstall},
      {"UNINSTALL", SetupCommand::kReinstall},
      {"stopservice ", SetupCommand::kReinstall},
      {" uninstall", SetupCommand::kReinstall},
      {"uninstall now", SetupCommand::kReinstall},
      {"\"uninstall\"", SetupCommand::kReinstall},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseSetupCommand(c.line), c.command) << '"' << c.line << '"';
  // The explicit length of 11 keeps the embedded null and the x: nine letters, then those two. A
  // comparison that stopped at the null would take this for "uninstall".
  EXPECT_EQ(ParseSetupCommand(std::string_view("uninstall\0x", 11)), SetupCommand::kReinstall);
}

// The name is looked for inside the last component. What stands before it stays and what follows
// it goes, so "MyAdapterSetup.exe" gives "Myvepna.inf". An empty result means that the name was
// not found there.
TEST(SetupPathTest, FileNamesAreReplacedInTheLastComponentOnly) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"C:\\Kavlen\\AdapterSetup.exe", "C:\\Kavlen\\vepna.inf"},
      {"AdapterSetup.exe", "vepna.inf"},
      // A folder carrying the tool's name does not move the files there.
      {"C:\\AdapterSetup.exe.d\\AdapterSetup.exe", "C:\\AdapterSetup.exe.d\\vepna.inf"},
      {"C:\\AdapterSetup.exe\\setup.exe", ""},
      {"/opt/AdapterSetup.exe/AdapterSetup.exe", "/opt/AdapterSetup.exe/vepna.inf"},
      // The name is searched case-sensitively; what follows it goes.
      {"C:\\Kavlen\\adaptersetup.exe", ""},
      {"C:\\Kavlen\\AdapterSetup.exe.old", "C:\\Kavlen\\vepna.inf"},
      {"C:\\Kavlen\\MyAdapterSetup.exe", "C:\\Kavlen\\Myvepna.inf"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReplaceFileName(c.path, "AdapterSetup.exe", "vepna.inf"), c.expected) << c.path;
}

// The new ending is always lower case, whatever the case of the old one, while the rest of the
// path is kept as it is.
TEST(SetupPathTest, CompanionReplacesTheEndingInAnyCase) {
  EXPECT_EQ(CompanionOf("C:\\Windows\\Inf\\oem3.inf"), "C:\\Windows\\Inf\\oem3.pnf");
  EXPECT_EQ(CompanionOf("C:\\Windows\\Inf\\OEM3.INF"), "C:\\Windows\\Inf\\OEM3.pnf");
  // Only the ending counts, not an earlier ".inf" in a folder's name.
  EXPECT_EQ(CompanionOf("D:\\my.inf\\Inf\\oem1.inf"), "D:\\my.inf\\Inf\\oem1.pnf");
  EXPECT_EQ(CompanionOf("C:\\Windows\\Inf\\oem3.inf.bak"), "");
  // Shorter than the ending itself, so a comparison counted back from the end must check the
  // length first.
  EXPECT_EQ(CompanionOf(".in"), "");
}

TEST_F(SetupToolTest, ReinstallReplacesAdapterFilesAndServiceWithoutAMessage) {
  InstalledBefore();
  EXPECT_EQ(RunTool(""), kSetupExitOk);
  EXPECT_EQ(port_.Texts(), std::vector<std::string>{});
  ExpectInstalledOnce();
  // The copy that mentions the adapter went with its companion; the other driver's stayed.
  EXPECT_EQ(port_.files.count(std::string(kOem) + "3.inf"), 0u);
  EXPECT_EQ(port_.files.count(std::string(kOem) + "3.pnf"), 0u);
  EXPECT_EQ(port_.files.count(std::string(kOem) + "7.inf"), 1u);
  EXPECT_EQ(port_.files.count(std::string(kOem) + "7.pnf"), 1u);
  EXPECT_TRUE(port_.Logged("acquire 5 MY CLIENT"));
  // The closing order is the reverse of the opening, with the changes applied after both class
  // objects are released and before the configuration closes.
  EXPECT_EQ(port_.Closes(),
            (std::vector<std::string>{"release-class-setup", "release-class", "apply",
                                      "close-configuration", "close-lock", "stop-runtime"}));
  // Every manager and service handle the tool opened has to be closed again, on this path and on
  // the failing ones checked below.
  EXPECT_EQ(services_.open_handles(), 0);
}

TEST_F(SetupToolTest, TwoReinstallsInARowLeaveExactlyOneOfEach) {
  InstalledBefore();
  // Any word other than the two known commands means reinstall, so both runs take the same path.
  ASSERT_EQ(RunTool("anything"), kSetupExitOk);
  ASSERT_EQ(RunTool(""), kSetupExitOk);
  EXPECT_EQ(port_.Texts(), std::vector<std::string>{});
  ExpectInstalledOnce();
  // Shows that the second run did the whole work again instead of finding the adapter present and
  // stopping.
  EXPECT_EQ(port_.preinstalled.size(), 2u);
}

TEST_F(SetupToolTest, UninstallRemovesEverythingAndInstallsNothing) {
  InstalledBefore();
  EXPECT_EQ(RunTool("uninstall"), kSetupExitOk);
  EXPECT_EQ(port_.Texts(), std::vector<std::string>{});
  EXPECT_TRUE(port_.adapters.empty());
  EXPECT_EQ(services_.Find("Kavlen"), nullptr);
  EXPECT_EQ(port_.files.count(std::string(kOem) + "3.inf"), 0u);
  EXPECT_TRUE(port_.preinstalled.empty());
  // "install" is the name given to Step, so even a failed attempt would be found here.
  EXPECT_FALSE(port_.Logged("install"));
  // The obsolete service is the installation's business, not the removal's.
  EXPECT_NE(services_.Find("KavlenBerry"), nullptr);
  EXPECT_TRUE(port_.Logged("apply"));
  EXPECT_EQ(services_.open_handles(), 0);
}

TEST_F(SetupToolTest, StopServiceOnlyStopsTheService) {
  InstalledBefore();
  EXPECT_EQ(RunTool("stopservice"), kSetupExitOk);
  // An empty log means that the network configuration was not even opened: this command deals with
  // the service manager alone.
  EXPECT_EQ(port_.log, std::vector<std::string>{});
  ASSERT_NE(services_.Find("Kavlen"), nullptr);
  EXPECT_EQ(services_.Find("Kavlen")->state, kServiceStopped);
  EXPECT_EQ(port_.adapters.size(), 1u);
  EXPECT_EQ(services_.open_handles(), 0);

  // Nothing to stop is not a failure; a manager that cannot be opened is.
  FakeServiceManager empty;
  // The same port serves again, so the empty box list below covers this run and the first one.
  EXPECT_EQ(RunSetup("stopservice", port_, empty), kSetupExitOk);
  EXPECT_EQ(port_.Texts(), std::vector<std::string>{});
  empty.set_denied_manager_rights(kManagerAllAccess);
  EXPECT_EQ(RunSetup("stopservice", port_, empty), kSetupExitFailed);
  EXPECT_EQ(port_.Texts(), std::vector<std::string>{"ERROR: Failed to open the SCM"});
}

TEST_F(SetupToolTest, ARenamedToolTouchesNothing) {
  InstalledBefore();
  // One name without the tool's file name, one that differs only in case, and an empty path: each
  // counts as not found.
  for (const char* path : {"C:\\Kavlen\\Setup.exe", "C:\\Kavlen\\adaptersetup.exe", ""}) {
    port_.tool_path = path;
    port_.boxes.clear();
    EXPECT_EQ(RunTool("uninstall"), kSetupExitNoToolFile) << path;
    ASSERT_EQ(port_.boxes.size(), 1u) << path;
    EXPECT_EQ(port_.boxes[0].caption, "Error");
    EXPECT_EQ(port_.boxes[0].text, "Could not find the required file");
    EXPECT_TRUE(port_.boxes[0].error_icon);
  }
  // Neither the log nor the calls are cleared between the three runs, so this covers all of them
  // at once.
  EXPECT_EQ(port_.log, std::vector<std::string>{});
  EXPECT_EQ(services_.calls(), std::vector<std::string>{});
}

TEST_F(SetupToolTest, AFailedOpeningStepEndsTheWorkAndClosesWhatWasOpened) {
  struct Case {
    const char* step;
    const char* text;
    bool error_icon;
    // What must be closed when `step` fails: only what was opened before it. After "lock-object"
    // fails there is no lock to close, so "close-lock" is missing; from "initialize" on it is
    // there. None of the lists has "apply", since nothing was changed.
    std::vector<std::string> closes;
  } cases[] = {
      {"start-runtime", "Failed to initialize COM", true, {}},
      {"security", "Failed to initialize security.", true, {"stop-runtime"}},
      {"create", "Failed to create the COM Object", false, {"stop-runtime"}},
      {"lock-object",
       "Failed to obtain the lock object",
       false,
       {"close-configuration", "stop-runtime"}},
      {"initialize",
       "Failed to initialize the Network Configuration",
       false,
       {"close-configuration", "close-lock", "stop-runtime"}},
      {"class",
       "Failed to obtain the class object",
       false,
       {"close-configuration", "close-lock", "stop-runtime"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    FakeServiceManager services;
    FakeSetupPort port;
    port.adapters = {kAdapterHardwareId};
    services.AddService("Kavlen", kServiceRunning);
    // The step is scripted to fail on otherwise working fakes, so the single box expected below
    // can come only from it.
    port.fail = {c.step};
    EXPECT_EQ(RunSetup("", port, services), kSetupExitFailed);
    ASSERT_EQ(port.boxes.size(), 1u);
    EXPECT_EQ(port.boxes[0].caption, "Error");
    EXPECT_EQ(port.boxes[0].text, c.text);
    EXPECT_EQ(port.boxes[0].error_icon, c.error_icon);
    EXPECT_EQ(port.Closes(), c.closes);
    // The adapter and, by the next check, the services are untouched: removal must not begin
    // before the opening steps have all succeeded.
    EXPECT_EQ(port.adapters.size(), 1u);
    EXPECT_EQ(services.calls(), std::vector<std::string>{});
  }
}

TEST_F(SetupToolTest, ALockHeldElsewhereShowsItsHolderAndChangesNothing) {
  InstalledBefore();
  port_.lock_holder = "Network Connections";
  EXPECT_EQ(RunTool(""), kSetupExitFailed);
  EXPECT_EQ(port_.Texts(), std::vector<std::string>{"Error: Network Connections"});
  EXPECT_FALSE(port_.boxes[0].error_icon);
  EXPECT_EQ(port_.adapters.size(), 1u);
  // All four files from InstalledBefore are still there, so the file cleanup did not start either.
  EXPECT_EQ(port_.files.size(), 4u);
  EXPECT_FALSE(port_.Logged("find"));
  // The lock object was obtained even though the lock was not granted, so it is closed here too.
  // Nothing was changed, so "apply" is absent.
  EXPECT_EQ(port_.Closes(),
            (std::vector<std::string>{"close-configuration", "close-lock", "stop-runtime"}));
  EXPECT_EQ(services_.calls(), std::vector<std::string>{});
}

TEST_F(SetupToolTest, WithoutTheClassSetupNothingChangesButTheConfigurationIsApplied) {
  InstalledBefore();
  // Unlike the other opening steps, this failure shows no box and still counts as success. The
  // adapter class was obtained before it, hence "release-class" without "release-class-setup" in
  // the closing order.
  port_.fail = {"class-setup"};
  EXPECT_EQ(RunTool(""), kSetupExitOk);
  EXPECT_EQ(port_.Texts(), std::vector<std::string>{});
  EXPECT_EQ(port_.adapters.size(), 1u);
  EXPECT_EQ(services_.calls(), std::vector<std::string>{});
  EXPECT_EQ(port_.Closes(),
            (std::vector<std::string>{"release-class", "apply", "close-configuration", "close-lock",
                                      "stop-runtime"}));
}

TEST_F(SetupToolTest, DriverFailuresAreShownAndTheRemovalStillHolds) {
  struct Case {
    const char* step;
    std::vector<std::string> texts;
    bool error_icon;
  } cases[] = {
      {"preinstall", {"Error: Failed to pre-install the driver"}, true},
      {"install", {"Error: Failed to install the driver"}, true},
      {"apply", {"Error: Failed to apply changes"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    FakeServiceManager services;
    FakeSetupPort port;
    port.services = &services;
    port.adapters = {kAdapterHardwareId};
    port.fail = {c.step};
    // Any failure among these steps turns the exit code, although the run goes on to the end.
    EXPECT_EQ(RunSetup("", port, services), kSetupExitFailed);
    EXPECT_EQ(port.Texts(), c.texts);
    EXPECT_EQ(port.boxes[0].error_icon, c.error_icon);
    // Applying is tried even after a failed driver step, because the removal before it has already
    // changed the configuration.
    EXPECT_TRUE(port.Logged("apply"));
    // The service is registered whatever the driver steps gave.
    EXPECT_NE(services.Find("Kavlen"), nullptr);
    // When the driver steps fail, the old adapter is gone and no new one came. When only "apply"
    // fails, the install had already succeeded, so the adapter is there.
    if (std::string(c.step) != "apply") {
      EXPECT_TRUE(port.adapters.empty());
    }
  }
}

TEST_F(SetupToolTest, ServiceFailuresAreShownAndTheStepsGoOn) {
  struct Case {
    const char* name;
    // Applied to a fresh service manager before the run, so each case starts from an otherwise
    // empty machine.
    std::function<void(FakeServiceManager&)> script;
    // The expected boxes in order. A failed deletion brings a second box, since the old entry
    // still occupies the name when the new service is to be created. A denied manager shows the
    // same text twice.
    std::vector<std::string> texts;
  };
  std::vector<Case> cases = {
      {"delete fails",
       [](FakeServiceManager& s) { s.AddService("Kavlen", kServiceRunning).delete_error = 5; },
       {"ERROR: Could Not Delete the Service", "ERROR: Failed to create the service"}},
      {"obsolete service cannot be deleted",
       [](FakeServiceManager& s) { s.AddService("KavlenBerry").delete_error = 5; },
       {"ERROR: Could Not Delete the KavlenBerry Service, please refer to Kavlen support on "
        "how to manually resolve this issue."}},
      {"obsolete service already marked for deletion",
       [](FakeServiceManager& s) { s.AddService("KavlenBerry").delete_error = 1072; },
       {}},
      {"create fails",
       [](FakeServiceManager& s) { s.set_create_error(1073); },
       {"ERROR: Failed to create the service"}},
      {"no manager",
       [](FakeServiceManager& s) { s.set_denied_manager_rights(kManagerAllAccess); },
       {"ERROR: Failed to open the SCM", "ERROR: Failed to open the SCM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceManager services;
    FakeSetupPort port;
    port.services = &services;
    c.script(services);
    // The exit code follows from the boxes: success is expected exactly where no text is, as for
    // the obsolete service already marked for deletion.
    EXPECT_EQ(RunSetup("", port, services), c.texts.empty() ? kSetupExitOk : kSetupExitFailed);
    EXPECT_EQ(port.Texts(), c.texts);
    // The driver steps ran whatever the services did.
    EXPECT_EQ(port.adapters, std::vector<std::string>{kAdapterHardwareId});
    EXPECT_EQ(services.open_handles(), 0);
  }
}

TEST_F(SetupToolTest, AServiceThatCannotStartIsReportedAndNotWaitedFor) {
  // The service's program is missing: the start fails with the system's code.
  struct StartFails : FakeServiceManager {
    // Only the start is replaced; creating the service still works, which is why it is found
    // registered below.
    ServiceError Start(ServiceHandle) override { return kErrorFileNotFound; }
  } services;
  // The port has to sleep on the same manager, or the zero clock checked at the end would prove
  // nothing.
  port_.services = &services;
  EXPECT_EQ(RunSetup("", port_, services), kSetupExitFailed);
  EXPECT_EQ(port_.Texts(), std::vector<std::string>{"ERROR: Failed to start the service"});
  EXPECT_NE(services.Find("Kavlen"), nullptr);
  // The fake clock moves with the tool's sleeps, so zero means that the tool did not wait at all
  // after the failed start.
  EXPECT_EQ(services.now_ms(), 0u);
}

TEST_F(SetupToolTest, AServiceSlowToStopIsRemovedOnceStoppedSoTheNewOneCanBeRegistered) {
  services_.AddService("Kavlen", kServiceRunning).stop_takes_ms = 1200;
  EXPECT_EQ(RunTool(""), kSetupExitOk);
  EXPECT_EQ(port_.Texts(), std::vector<std::string>{});
  ASSERT_NE(services_.Find("Kavlen"), nullptr);
  EXPECT_EQ(services_.Find("Kavlen")->definition.executable, kServicePath);
  // At least the 1200 ms the stop takes must have passed; with less, the new service would have
  // been created while the old one was still stopping.
  EXPECT_GE(services_.now_ms(), 1200u);

  // One that never stops is waited for a bounded time; it is then only marked for deletion,
  // which the failed registration shows.
  FakeServiceManager stuck;
  stuck.AddService("Kavlen", kServiceRunning).stop_takes_ms = FakeServiceManager::kNever;
  port_.services = &stuck;
  port_.boxes.clear();
  EXPECT_EQ(RunSetup("", port_, stuck), kSetupExitFailed);
  EXPECT_EQ(port_.Texts(), std::vector<std::string>{"ERROR: Failed to create the service"});
  // The clock stands at exactly the number of polls times the pause, so the wait used up its limit
  // once and nothing else slept.
  EXPECT_EQ(stuck.now_ms(), std::uint64_t{kStopPolls} * kStopPollMs);
}

TEST_F(SetupToolTest, RemovalLoopsEndEvenWhenNothingGoes) {
  port_.adapters = {kAdapterHardwareId};
  port_.adapters_stick = true;
  // The values are content, readable and removable: the file matches the search and can be read,
  // but deleting it has no effect.
  port_.files[std::string(kOem) + "3.inf"] = {"root\\vepna", true, false};
  port_.files[std::string(kOem) + "4.inf"] = {"root\\vepna", true, false};
  EXPECT_EQ(RunTool("uninstall"), kSetupExitFailed);
  // The attempts stop at the fixed limit although the adapter is still found each time.
  EXPECT_EQ(std::count(port_.log.begin(), port_.log.end(), "remove-adapter"),
            kAdapterRemovalAttempts);
  // Each stuck file is tried once, then a last scan finds nothing left to try.
  EXPECT_EQ(std::count(port_.log.begin(), port_.log.end(), "scan"), 3);
  // Tried only once although both later scans still list it, so the tool must remember which files
  // it has handled.
  EXPECT_EQ(std::count(port_.log.begin(), port_.log.end(),
                       "uninstall-inf " + std::string(kOem) + "3.inf"),
            1);
  EXPECT_TRUE(port_.Logged("apply"));
}

TEST_F(SetupToolTest, OnlyTheFirstBytesOfAReadableFileAreSearched) {
  // The identifier is 10 characters long. With the filler 4 short of the limit, only "root" lies
  // within the head and the other 6 characters fall outside, so there is no match.
  std::string late(kSetupInformationHeadBytes - 4, ';');
  late += "root\\vepna";  // begins inside the head, ends past it
  port_.files[std::string(kOem) + "1.inf"] = {late};
  port_.files[std::string(kOem) + "2.inf"] = {"root\\vepna", false};  // cannot be opened
  port_.files[std::string(kOem) + "5.inf"] = {"ROOT\\VEPNA"};         // case differs
  // Filler of the limit less 10, plus the 10 characters, fills the head exactly. This is the last
  // position that still matches, and a limit one byte too small would miss it.
  std::string edge(kSetupInformationHeadBytes - 10, ';');
  edge += "root\\vepna";  // ends exactly at the head's end
  port_.files[std::string(kOem) + "6.inf"] = {edge};
  EXPECT_EQ(RunTool("uninstall"), kSetupExitOk);
  std::vector<std::string> left;
  for (const auto& [path, file] : port_.files) left.push_back(path);
  // Only 6.inf is gone. The cut-off, unreadable and upper-case files stay, and none of them makes
  // the run fail.
  EXPECT_EQ(left,
            (std::vector<std::string>{std::string(kOem) + "1.inf", std::string(kOem) + "2.inf",
                                      std::string(kOem) + "5.inf"}));
}

}  // namespace
}  // namespace kavlen
