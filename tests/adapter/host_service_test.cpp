// The host service's installation and control against an in-memory service manager, on a
// fake clock: what the user sees (status line, message boxes), what happens to the services,
// and that every handle opened is closed again.
#include "adapter/host_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_service_manager.h"
#include "tests/fakes/recording_ui.h"

namespace kavlen {
namespace {

// Both platforms' names are spelled out here because HostServicePath takes the names as an
// argument, so the Windows path rows can run in a build for either platform.
const ProgramFileNames kLinuxNames{"kavlen", "kbservice"};
const ProgramFileNames kWindowsNames{"Kavlen.exe", "KBService.exe"};
// The folder "kavlen-1.0" starts with the program's own name on purpose: a replacement that
// searched the whole path would cut it there and not arrive at kHelper.
constexpr const char* kProgram = "/opt/kavlen-1.0/bin/kavlen";
constexpr const char* kHelper = "/opt/kavlen-1.0/bin/kbservice";

// Rebuilds the whole box text, with the code in decimal between the two fixed parts, so a row
// fails if the wrong error code is shown as well as if the wording changes.
std::string CreateFailed(ServiceError code) {
  return std::string(kTextCreateFailed) + std::to_string(code) + kTextCodeTail;
}
std::string StartFailed(ServiceError code) {
  return std::string(kTextStartFailed) + std::to_string(code) + kTextCodeTail;
}

// Fixture shared by the installation and control tests. The service manager and the clock are one
// fake: sleeping moves the time by which a starting service comes up, so the timeout rows need no
// real waiting. GoogleTest builds a new fixture for each test and each row, so recorded boxes,
// calls and pauses start empty.
class HostServiceTest : public ::testing::Test {
 protected:
  // The returned setup points into this fixture through `services` and the sleep closure, so it
  // must not outlive the test. The program path is captured by value because the parameter is gone
  // once this returns.
  HostServiceSetup Setup(std::string program = kProgram) {
    HostServiceSetup setup;
    setup.services = &services_;
    setup.program_path = [program] { return program; };
    // Each pause advances the fake's clock and is also recorded, so that a test can check both the
    // total and the length of the single pauses.
    setup.sleep = [this](std::uint32_t ms) {
      services_.Sleep(ms);
      slept_.push_back(ms);
    };
    setup.file_names = kLinuxNames;
    return setup;
  }

  // Flattens each box to "caption: text", the form in which the rows write their expectations.
  // Icon and owner are checked on the way, so a row that compares its boxes also requires the
  // error icon and an owner window. These checks are non-fatal, and the list is still completed
  // when one fails.
  std::vector<std::string> Boxes() const {
    std::vector<std::string> boxes;
    for (const RecordingUi::Box& box : ui_.Boxes()) {
      EXPECT_EQ(box.icon, BoxIcon::kError) << box.text;
      EXPECT_TRUE(box.owned) << box.text;
      boxes.push_back(box.caption + ": " + box.text);
    }
    return boxes;
  }

  std::uint64_t Slept() const {
    std::uint64_t total = 0;
    for (std::uint32_t ms : slept_) total += ms;
    return total;
  }

  RecordingUi ui_;
  FakeServiceManager services_;
  std::vector<std::uint32_t> slept_;
};

// One row of start-up: the services as they are before, what the manager does, and what the
// user sees and what is left after.
struct InstallCase {
  // Becomes the last part of the generated test name, so it must be unique among the rows and hold
  // just letters, digits or underscores.
  const char* name = "";
  bool manager_denied = false;
  std::optional<std::uint32_t> host;  // state of an existing "Kavlen"; none: missing
  // Has an effect just in rows without an existing host service, since otherwise nothing is
  // created.
  ServiceError create_error = kServiceOk;
  ServiceError start_error = kServiceOk;
  // Time on the fake clock from the start request until the service is running. Zero means it is
  // up at the first poll, so no pause is expected.
  std::uint64_t start_takes_ms = 0;
  // Carries two facts: no value means the obsolete service does not exist, kServiceOk means it
  // exists and its deletion succeeds, and another code means it exists and its deletion fails with
  // that code.
  std::optional<ServiceError> old;  // an existing "KavlenBerry" and its deletion's result
  std::string program = kProgram;

  std::vector<std::string> statuses;
  std::vector<std::string> boxes;
  // True when a start went through, even if the wait afterwards timed out. A start that the
  // manager refuses does not count, so the start failure row leaves this false.
  bool started = false;
  std::uint64_t slept_ms = 0;
  std::optional<std::uint32_t> host_after;  // none: there is no "Kavlen" afterwards
  bool old_left = false;                    // "KavlenBerry" still registered afterwards
};

const std::string kLooking = kTextLookingForService;
const std::string kCreating = kTextCreatingService;
const std::string kStarting = kTextStartingService;
const std::string kRemoving = kTextRemovingOldService;
// Caption prefixes in the format that Boxes() produces; the separator here and the one there must
// stay the same.
const std::string kError = std::string(kCaptionServiceError) + ": ";
const std::string kOldError = std::string(kCaptionOldServiceError) + ": ";

// Each row sets just what differs from the defaults, so a field left out is still an expectation:
// no box, no start, no pause, and neither service registered afterwards.
std::vector<InstallCase> InstallCases() {
  std::vector<InstallCase> cases;
  auto add = [&](InstallCase c) { cases.push_back(std::move(c)); };
  {
    // The obsolete service is present and could be deleted, yet it must stay: without a manager
    // handle the work ends after the first status text, and no box explains it.
    InstallCase c;
    c.name = "ManagerDeniedIsSilent";
    c.manager_denied = true;
    c.old = kServiceOk;
    c.statuses = {kLooking};
    c.old_left = true;
    add(c);
  }
  {
    InstallCase c;
    c.name = "MissingServiceIsCreatedAndStarted";
    c.statuses = {kLooking, kCreating, kStarting};
    c.started = true;
    c.host_after = kServiceRunning;
    add(c);
  }
  {
    InstallCase c;
    c.name = "RunningServiceIsNeitherStartedNorWaitedFor";
    c.host = kServiceRunning;
    // A start that would not finish makes a mistaken start or wait visible as pauses and a timeout
    // box, where a quick one could pass unnoticed.
    c.start_takes_ms = FakeServiceManager::kNever;
    c.statuses = {kLooking};
    c.host_after = kServiceRunning;
    add(c);
  }
  {
    InstallCase c;
    c.name = "StoppedServiceIsStarted";
    c.host = kServiceStopped;
    c.statuses = {kLooking, kStarting};
    c.started = true;
    c.host_after = kServiceRunning;
    add(c);
  }
  {
    InstallCase c;
    // A refused creation skips the start but not the clean-up: the obsolete service is still
    // removed, which is why old_left keeps its default of false.
    c.name = "CreateFailureShowsTheCodeAndStartsNothing";
    c.create_error = kErrorAccessDenied;
    c.old = kServiceOk;
    c.statuses = {kLooking, kCreating, kRemoving};
    c.boxes = {kError + CreateFailed(kErrorAccessDenied)};
    add(c);
  }
  {
    InstallCase c;
    c.name = "StartFailureShowsTheCodeAndGoesOn";
    c.host = kServiceStopped;
    // A refused start is not polled, so the expected pause total stays zero and the service is
    // still stopped when the row is checked.
    c.start_error = kErrorServiceDisabled;
    c.old = kServiceOk;
    c.statuses = {kLooking, kStarting, kRemoving};
    c.boxes = {kError + StartFailed(kErrorServiceDisabled)};
    c.host_after = kServiceStopped;
    add(c);
  }
  {
    InstallCase c;
    // Ten pauses of 500 ms make 5000 ms, so a service needing 6000 ms is still pending when the
    // wait gives up. The timeout is reported, the start counts as made, and the removal of the
    // obsolete service follows.
    c.name = "StartTakingSixSecondsTimesOutAndGoesOn";
    c.start_takes_ms = 6000;
    c.old = kServiceOk;
    c.statuses = {kLooking, kCreating, kStarting, kRemoving};
    c.boxes = {kError + kTextStartTimedOut};
    c.started = true;
    c.slept_ms = 5000;
    c.host_after = kServiceStartPending;
    add(c);
  }
  {
    // The tenth query comes after nine pauses: a service up by then is in time.
    InstallCase c;
    c.name = "ServiceUpAtTheTenthPollIsInTime";
    // Nine pauses of 500 ms put the tenth query at exactly 4500 ms, when the service has just come
    // up; no tenth pause follows.
    c.start_takes_ms = 4500;
    c.statuses = {kLooking, kCreating, kStarting};
    c.started = true;
    c.slept_ms = 4500;
    c.host_after = kServiceRunning;
    add(c);
  }
  {
    InstallCase c;
    c.name = "ServiceUpJustAfterTheTenthPollIsLate";
    // One millisecond later than the row above: the tenth query at 4500 ms still sees the service
    // pending, the tenth pause brings the clock to 5000 ms, and no further query is made. The user
    // gets the timeout box although the service is found running afterwards.
    c.start_takes_ms = 4501;
    c.statuses = {kLooking, kCreating, kStarting};
    c.boxes = {kError + kTextStartTimedOut};
    c.started = true;
    c.slept_ms = 5000;
    c.host_after = kServiceRunning;
    add(c);
  }
  {
    InstallCase c;
    c.name = "ObsoleteServiceIsRemoved";
    c.host = kServiceRunning;
    c.old = kServiceOk;
    c.statuses = {kLooking, kRemoving};
    c.host_after = kServiceRunning;
    add(c);
  }
  {
    InstallCase c;
    c.name = "ObsoleteServiceAlreadyMarkedGivesNoMessage";
    c.host = kServiceRunning;
    // Being marked for deletion already counts as the wanted outcome, so the failed call brings no
    // box. The fake keeps the service registered, hence old_left.
    c.old = kErrorServiceMarkedForDelete;
    c.statuses = {kLooking, kRemoving};
    c.host_after = kServiceRunning;
    c.old_left = true;
    add(c);
  }
  {
    InstallCase c;
    c.name = "ObsoleteServiceThatCannotBeDeletedIsReported";
    c.host = kServiceRunning;
    c.old = kErrorAccessDenied;
    c.statuses = {kLooking, kRemoving};
    c.boxes = {kOldError + kTextOldServiceNotDeleted};
    c.host_after = kServiceRunning;
    c.old_left = true;
    add(c);
  }
  {
    // The program's file is not named as the rule expects: nothing is created, and the
    // obsolete service is left alone too.
    InstallCase c;
    c.name = "ProgramNamedOtherwiseShowsThePathMessage";
    // Differs from the expected "kavlen" just in its capital letter, which is enough because the
    // comparison is case-sensitive. The creating status is shown before the path is found to be
    // unusable. Unlike a refused creation, this ends the work before the obsolete service is
    // reached.
    c.program = "/opt/app/bin/Kavlen";
    c.old = kServiceOk;
    c.statuses = {kLooking, kCreating};
    c.boxes = {kError + kTextNoServicePath};
    c.old_left = true;
    add(c);
  }
  return cases;
}

class InstallHostServiceTest : public HostServiceTest,
                               public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallHostServiceTest, ShowsAndLeavesWhatTheRowSays) {
  const InstallCase& c = GetParam();
  // Installation asks for the create right when it opens the manager, so denying that one right
  // makes the whole open fail.
  if (c.manager_denied) services_.set_denied_manager_rights(kManagerCreateService);
  services_.set_create_error(c.create_error);
  // Kept while the obsolete service is added below and written through afterwards, so the fake's
  // AddService must leave references to earlier services valid.
  FakeServiceManager::Service* host = nullptr;
  if (c.host) {
    host = &services_.AddService(kHostServiceName, *c.host);
    host->start_error = c.start_error;
  }
  if (c.old) {
    FakeServiceManager::Service& old = services_.AddService(kObsoleteServiceName, kServiceRunning);
    old.delete_error = *c.old;
  }

  // The start time is set in both places, on the existing service and for one the run may create,
  // so a row need not say which of the two gets started.
  if (host) host->start_takes_ms = c.start_takes_ms;
  services_.set_created_start_takes_ms(c.start_takes_ms);

  InstallHostService(Setup(c.program));

  EXPECT_EQ(ui_.History(kControlStatus), c.statuses);
  EXPECT_EQ(Boxes(), c.boxes);
  EXPECT_EQ(services_.starts(), c.started ? 1 : 0);
  EXPECT_EQ(Slept(), c.slept_ms);
  // The total alone would also accept other pause lengths with the same sum; this pins the polling
  // interval itself.
  for (std::uint32_t ms : slept_) EXPECT_EQ(ms, kStartPollMs);
  // Looked up after the run, because the service may have been created during it and `host` is
  // null in those rows.
  const FakeServiceManager::Service* after = services_.Find(kHostServiceName);
  if (c.host_after) {
    // Fatal, since the next line dereferences the pointer.
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->state, *c.host_after);
  } else {
    EXPECT_EQ(after, nullptr);
  }
  EXPECT_EQ(services_.Find(kObsoleteServiceName) != nullptr, c.old_left);
  // Holds for each row, so the early exits and the failures must close their handles just as the
  // full run does.
  EXPECT_EQ(services_.open_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, InstallHostServiceTest, ::testing::ValuesIn(InstallCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The numbers are written out instead of using the named constants, so a changed constant fails
// here rather than changing both sides together. The created service does not come up in this
// test; its definition must be right regardless of how the start ends.
TEST_F(HostServiceTest, CreatesTheServiceWithItsDefinitionBesideTheProgram) {
  services_.set_created_start_takes_ms(FakeServiceManager::kNever);
  InstallHostService(Setup());

  const FakeServiceManager::Service* host = services_.Find(kHostServiceName);
  ASSERT_NE(host, nullptr);
  const ServiceDefinition& made = host->definition;
  EXPECT_EQ(made.name, "Kavlen");
  EXPECT_EQ(made.display_name, "Kavlen");
  EXPECT_EQ(made.type, 0x10u);
  EXPECT_EQ(made.start_type, 2u);
  EXPECT_EQ(made.error_control, 1u);
  EXPECT_EQ(made.executable, kHelper);
  EXPECT_EQ(made.account, "");
  EXPECT_EQ(made.password, "");
  EXPECT_EQ(services_.created_access(), 0x14u);
}

// The host service is already running, so one query settles it and no start appears in the log.
// Comparing the whole list fixes the requested rights and the order, and an additional call fails
// the test too. The obsolete service is sent its control before it is deleted.
TEST_F(HostServiceTest, AsksForTheRightsItNeedsAndClosesInOrder) {
  services_.AddService(kHostServiceName, kServiceRunning);
  services_.AddService(kObsoleteServiceName, kServiceRunning);
  InstallHostService(Setup());

  // The host service's handle is closed before the obsolete service is touched, and the
  // manager's last.
  std::vector<std::string> expected = {
      "open-manager 0xf003f", "open Kavlen 0x14",         "query kavlen",
      "close kavlen",         "open KavlenBerry 0xf01ff", "control kavlenberry 1",
      "delete kavlenberry",   "close kavlenberry",        "close manager"};
  EXPECT_EQ(services_.calls(), expected);
}

// Holds the names per row, so Linux and Windows paths can share one table.
struct PathCase {
  const char* program;
  ProgramFileNames names;
  const char* expected;  // empty: no path, the path message
};

class HostServicePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(HostServicePathTest, ReplacesTheProgramsFileName) {
  const PathCase& c = GetParam();
  EXPECT_EQ(HostServicePath(c.program, c.names), c.expected);
}

// The part up to the last separator is kept, and the rest is replaced from the name onwards:
// "/opt/app/kavlen (deleted)" keeps "/opt/app/" and becomes "/opt/app/kbservice". Linux reports
// such a path for a running program whose file was removed. A path ending in a separator has an
// empty last component, so nothing matches and the result is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostServicePathTest,
    ::testing::Values(PathCase{"/opt/app/kavlen", kLinuxNames, "/opt/app/kbservice"},
                      PathCase{"/kavlen", kLinuxNames, "/kbservice"},
                      PathCase{"kavlen", kLinuxNames, "kbservice"},
                      // Everything from the name on is replaced, whatever follows it.
                      PathCase{"/opt/app/kavlen.old", kLinuxNames, "/opt/app/kbservice"},
                      PathCase{"/opt/app/kavlen (deleted)", kLinuxNames, "/opt/app/kbservice"},
                      // A folder carrying the name does not count; the file's own name does.
                      PathCase{"/opt/kavlen/bin/kavlen", kLinuxNames, "/opt/kavlen/bin/kbservice"},
                      PathCase{"/opt/kavlen/bin/app", kLinuxNames, ""},
                      // Case counts.
                      PathCase{"/opt/app/Kavlen", kLinuxNames, ""},
                      PathCase{"/opt/app/KAVLEN", kLinuxNames, ""},
                      PathCase{"/opt/app/kavle", kLinuxNames, ""}, PathCase{"", kLinuxNames, ""},
                      PathCase{"/opt/app/", kLinuxNames, ""},
                      PathCase{"C:\\Program Files\\Kavlen\\Kavlen.exe", kWindowsNames,
                               "C:\\Program Files\\Kavlen\\KBService.exe"},
                      PathCase{"C:\\Kavlen.exe.d\\Kavlen.exe", kWindowsNames,
                               "C:\\Kavlen.exe.d\\KBService.exe"},
                      PathCase{"C:\\Program Files\\Kavlen\\kavlen.exe", kWindowsNames, ""},
                      PathCase{"C:\\Program Files\\Kavlen\\Kavlen.EXE", kWindowsNames, ""}));

// Expects the Linux names, so it belongs to a build with the Linux platform layer.
TEST(PlatformProgramFileNamesTest, AreTheLinuxProgramAndItsHelper) {
  ProgramFileNames names = PlatformProgramFileNames();
  EXPECT_EQ(names.program, "kavlen");
  EXPECT_EQ(names.host_service, "kbservice");
}

// SendHostServiceControl: the code reaches a running service through a connect-only manager
// and a user-defined-control handle; nothing else is ever shown.
struct ControlCase {
  const char* name;
  // Rights whose request makes opening the manager fail; zero denies nothing.
  std::uint32_t denied_manager_rights = 0;
  std::optional<std::uint32_t> host;  // state; none: missing
  bool delivered = false;
};

class SendHostServiceControlTest : public HostServiceTest,
                                   public ::testing::WithParamInterface<ControlCase> {};

// Two separate calls, each with its own setup, must deliver their codes in the order sent. Rows
// that deliver nothing must also stay silent: neither a box nor a status text, and no handle left
// open.
TEST_P(SendHostServiceControlTest, SendsTheCodeWhenItCan) {
  const ControlCase& c = GetParam();
  services_.set_denied_manager_rights(c.denied_manager_rights);
  if (c.host) services_.AddService(kHostServiceName, *c.host);

  SendHostServiceControl(Setup(), 131);
  SendHostServiceControl(Setup(), 128);

  const FakeServiceManager::Service* host = services_.Find(kHostServiceName);
  std::vector<std::uint32_t> expected;
  if (c.delivered) expected = {131, 128};
  // A missing service is compared as an empty list, so that row needs no branch of its own.
  EXPECT_EQ(host ? host->controls : std::vector<std::uint32_t>{}, expected);
  EXPECT_TRUE(ui_.Boxes().empty());
  EXPECT_TRUE(ui_.History(kControlStatus).empty());
  EXPECT_EQ(services_.open_handles(), 0);
}

// The second and third rows differ in the denied right: sending asks the manager just for connect,
// so losing the create right changes nothing, while losing connect stops the code before the
// service is opened.
INSTANTIATE_TEST_SUITE_P(
    Rows, SendHostServiceControlTest,
    ::testing::Values(ControlCase{"RunningServiceGetsTheCodes", 0, kServiceRunning, true},
                      // Without administrator rights the codes still go to a service that exists.
                      ControlCase{"WithoutAdministratorRights", kManagerCreateService,
                                  kServiceRunning, true},
                      ControlCase{"ManagerUnavailable", kManagerConnect, kServiceRunning, false},
                      ControlCase{"MissingService", 0, std::nullopt, false},
                      ControlCase{"StoppedServiceIgnoresThem", 0, kServiceStopped, false},
                      ControlCase{"StartingServiceIgnoresThem", 0, kServiceStartPending, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Asking for more than these two rights would make sending fail for users without administrator
// rights, so the exact request is fixed here along with the closing order, service before manager.
TEST_F(HostServiceTest, ControlAsksOnlyForConnectAndUserDefinedControl) {
  services_.AddService(kHostServiceName, kServiceRunning);
  SendHostServiceControl(Setup(), 129);
  std::vector<std::string> expected = {"open-manager 0x1", "open Kavlen 0x100",
                                       "control kavlen 129", "close kavlen", "close manager"};
  EXPECT_EQ(services_.calls(), expected);
}

}  // namespace
}  // namespace kavlen
