// The registry's names, stored definitions and control-socket lines. Lines on the socket come
// from any local user, so anything that is not exactly one of the forms must be refused.
#include "adapter/service_registry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavlen {
namespace {

TEST(ServiceNameTest, OnlyPlainWordsAreNames) {
  struct Case {
    std::string name;
    bool plain;
  };
  // The length limit is tested on both sides, 64 and 65. The name with a null byte passes its
  // length explicitly; built from the literal alone it would stop at "a" and be a good name. The
  // last row holds a letter outside ASCII, written as its two UTF-8 bytes.
  for (const Case& c : std::vector<Case>{
           {"Kavlen", true},
           {"KavlenBerry", true},
           {"kb_service-2", true},
           {std::string(64, 'a'), true},
           {std::string(65, 'a'), false},
           {"", false},
           {".", false},
           {"..", false},
           {"a/b", false},
           {"a\\b", false},
           {"-x", false},
           {"x y", false},
           {"x\n", false},
           {std::string("a\0b", 3), false},
           {"K\xc3\xa4vlen", false},
       }) {
    EXPECT_EQ(IsPlainServiceName(c.name), c.plain) << c.name;
  }
  // The key is the name in lower case, which is what makes two spellings of a name the same
  // service.
  EXPECT_EQ(ServiceKey("KavlenBerry"), "kavlenberry");
}

// The valid starting point for the tests below; the "as is" row further down proves that it passes
// the check.
ServiceDefinition HostDefinition() {
  ServiceDefinition definition;
  definition.name = "Kavlen";
  definition.display_name = "Kavlen";
  definition.type = kServiceOwnProcess;
  definition.start_type = kStartAutomatic;
  definition.error_control = kErrorControlNormal;
  definition.executable = "/opt/kavlen/kbservice";
  return definition;
}

TEST(ServiceDefinitionTest, StoredDefinitionReadsBackWithoutThePassword) {
  ServiceDefinition definition = HostDefinition();
  // The values contain "=" and spaces on purpose: only the first "=" of a line may separate the
  // key from the value, and the rest must come back unchanged.
  definition.display_name = "Kavlen = host service";
  definition.executable = "/opt/with space/kbservice=1";
  definition.password = "secret";
  std::string stored = FormatServiceDefinition(definition);
  // Looks through the whole stored text, so the password is caught under whatever key it might
  // have been written.
  EXPECT_EQ(stored.find("secret"), std::string::npos);

  std::optional<ServiceDefinition> read = ParseServiceDefinition(stored);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, definition.name);
  EXPECT_EQ(read->display_name, definition.display_name);
  EXPECT_EQ(read->type, definition.type);
  EXPECT_EQ(read->start_type, definition.start_type);
  EXPECT_EQ(read->error_control, definition.error_control);
  EXPECT_EQ(read->executable, definition.executable);
  EXPECT_EQ(read->password, "");
}

TEST(ServiceDefinitionTest, RefusesWhatCannotBeStoredOrRun) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since none of the lambdas in the table captures
    // anything.
    void (*change)(ServiceDefinition&);
    ServiceError expected;
  };
  // The first row changes nothing and must pass; without it, a check that refused everything would
  // look right. A line break is refused in both text fields because the stored form has one field
  // to a line, but the error differs: a bad display name counts as a name, a bad executable as a
  // parameter.
  const Case cases[] = {
      {"as is", [](ServiceDefinition&) {}, kServiceOk},
      {"bad name", [](ServiceDefinition& d) { d.name = "../x"; }, kErrorInvalidName},
      {"newline in display name", [](ServiceDefinition& d) { d.display_name = "a\nb"; },
       kErrorInvalidName},
      {"kernel driver type", [](ServiceDefinition& d) { d.type = 1; }, kErrorInvalidParameter},
      {"boot start", [](ServiceDefinition& d) { d.start_type = 0; }, kErrorInvalidParameter},
      {"error control", [](ServiceDefinition& d) { d.error_control = 4; }, kErrorInvalidParameter},
      {"no executable", [](ServiceDefinition& d) { d.executable.clear(); }, kErrorInvalidParameter},
      {"newline in executable",
       [](ServiceDefinition& d) { d.executable = "/bin/kbservice\nexecutable=/bin/sh"; },
       kErrorInvalidParameter},
      {"other account", [](ServiceDefinition& d) { d.account = "someone"; },
       kErrorInvalidServiceAccount},
  };
  for (const Case& c : cases) {
    // A fresh definition for each row, so that one row's damage does not carry over to the next.
    ServiceDefinition definition = HostDefinition();
    c.change(definition);
    EXPECT_EQ(CheckServiceDefinition(definition), c.expected) << c.what;
  }
}

TEST(ServiceDefinitionTest, DamagedStoredDefinitionsAreNotRead) {
  std::string whole = FormatServiceDefinition(HostDefinition());
  // In turn: nothing at all, a text cut off before its executable line, an unknown line at the
  // end, a number with a letter behind it, and a well-formed text whose name is not allowed. "16x"
  // must not be read as 16, and reading applies the name rule again instead of relying on what was
  // written.
  for (const std::string& damaged : {
           std::string(),
           whole.substr(0, whole.find("executable=")),
           whole + "garbage line\n",
           std::string("name=Kavlen\ntype=16x\nstart_type=2\nerror_control=1\nexecutable=/x\n"),
           std::string("name=../x\ntype=16\nstart_type=2\nerror_control=1\nexecutable=/x\n"),
       }) {
    EXPECT_FALSE(ParseServiceDefinition(damaged)) << damaged;
  }
}

TEST(ServiceLineTest, RequestsAndRepliesReadBack) {
  // The default request is included, so the form without a code is covered as well as the one with
  // a code.
  for (const ServiceRequest& request :
       {ServiceRequest{}, ServiceRequest{ServiceRequest::Kind::kControl, 131},
        ServiceRequest{ServiceRequest::Kind::kControl, 1}}) {
    std::optional<ServiceRequest> read = ParseServiceRequest(FormatServiceRequest(request));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, request.kind);
    EXPECT_EQ(read->code, request.code);
  }

  ServiceReply running;
  running.status.state = kServiceRunning;
  // Given a value of its own, so that a reply which loses its second number on the way is noticed.
  running.status.controls_accepted = kAcceptStop;
  std::optional<ServiceReply> read = ParseServiceReply(FormatServiceReply(running));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->error, kServiceOk);
  EXPECT_EQ(read->status.state, kServiceRunning);
  EXPECT_EQ(read->status.controls_accepted, kAcceptStop);

  // Only the error is set and only the error is compared afterwards: a refusal is sent in the
  // other form, "error" and a number.
  ServiceReply refused;
  refused.error = kErrorServiceCannotAcceptControl;
  read = ParseServiceReply(FormatServiceReply(refused));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->error, kErrorServiceCannotAcceptControl);
}

TEST(ServiceLineTest, RefusesAnythingElse) {
  // Keywords are matched with case, fields are separated by exactly one space, and a number is
  // digits only, without sign or hex prefix. 4294967296 is 2^32, one more than 32 bits hold. One
  // line end is allowed, not two, and no carriage return. The last line is longer than
  // kServiceLineMax by the eight characters of "control ".
  for (const std::string& line : {
           std::string(""),
           std::string("\n"),
           std::string("Query"),
           std::string("query "),
           std::string(" query"),
           std::string("query extra"),
           std::string("control"),
           std::string("control  131"),
           std::string("control 131 1"),
           std::string("control -1"),
           std::string("control +131"),
           std::string("control 0x83"),
           std::string("control 4294967296"),
           std::string("control 99999999999"),
           std::string("control 131\r"),
           std::string("control 131\n\n"),
           std::string("control ") + std::string(kServiceLineMax, '1'),
       }) {
    EXPECT_FALSE(ParseServiceRequest(line)) << line;
  }
  // A status needs exactly two numbers, so one and three are refused, and the states 0 and 5 are
  // refused for their value. "error 0" would be an error reply that reports success.
  for (const std::string& line : {
           std::string("status 4"),
           std::string("status 0 1"),
           std::string("status 5 1"),
           std::string("status 4 1 1"),
           std::string("error 0"),
           std::string("error"),
           std::string("error x"),
           std::string("ok"),
       }) {
    EXPECT_FALSE(ParseServiceReply(line)) << line;
  }
}

TEST(ServiceLineTest, DecimalsFitThirtyTwoBits) {
  EXPECT_EQ(ParseDecimal("0"), 0u);
  EXPECT_EQ(ParseDecimal("4294967295"), 4294967295u);
  // At most ten digits are taken, leading zeros included: this one has ten and reads as 131, while
  // the eleven-digit spelling of the same value below is refused. Ten digits can still exceed 32
  // bits, as 4294967296 does, so the value needs its own check.
  EXPECT_EQ(ParseDecimal("0000000131"), 131u);
  EXPECT_FALSE(ParseDecimal("4294967296"));
  EXPECT_FALSE(ParseDecimal("00000000131"));
  EXPECT_FALSE(ParseDecimal(""));
  EXPECT_FALSE(ParseDecimal("12a"));
}

}  // namespace
}  // namespace kavlen
