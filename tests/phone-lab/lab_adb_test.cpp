// The lab's ADB device side, spoken to byte by byte: the handshake by device kind and
// version, OPEN handling, message integrity, flow control, and the provisioning services in
// the order the program uses them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/phone-lab/support/lab_harness.h"

namespace phonelab {
namespace {

using testing::Message;
using testing::RunningLab;
using testing::TestHost;

// Builds the little-endian words that the hand-made headers and the sync requests below are put
// together from. The lowest byte goes first, so Le32(34) is the bytes 22 00 00 00 in hex.
std::string Le32(std::uint32_t value) {
  std::string out;
  AppendLe32(&out, value);
  return out;
}

// The device answers with its own version, whatever the host offered, but with the smaller of the
// two payload limits: a host offering 8 MiB gets 1 MiB back, one offering 256 bytes gets 256. The
// checksum follows the lower of the two versions, so a first-version host still gets sums from a
// current device.
TEST(LabHandshakeTest, TheDeviceAnswersByItsKindAndTheHostsOffer) {
  struct Case {
    const char* name;
    bool old_device;
    std::uint32_t host_version;
    std::uint32_t host_max;
    std::uint32_t device_version;  // arg0 of the answer
    std::uint32_t device_max;      // arg1 of the answer
    bool checksum;                 // data_check carries the payload's sum
  };
  const std::vector<Case> cases = {
      {"current device, first-version host", false, 0x01000000, 4096, 0x01000001, 4096, true},
      {"current device, current host", false, 0x01000001, 1024 * 1024, 0x01000001, 1024 * 1024,
       false},
      {"current device, host with small payloads", false, 0x01000001, 256, 0x01000001, 256, false},
      {"current device, host beyond the device", false, 0x02000000, 8 * 1024 * 1024, 0x01000001,
       1024 * 1024, false},
      {"old device, current host", true, 0x01000001, 1024 * 1024, 0x01000000, 4096, true},
  };
  for (const Case& c : cases) {
    LabOptions options;
    options.old_device = c.old_device;
    RunningLab lab(options);
    TestHost host;
    ASSERT_TRUE(host.Connect(lab.port())) << c.name;
    std::optional<Message> reply = host.Handshake(c.host_version, c.host_max);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->header.command, kCnxn) << c.name;
    // The magic field is the command with all its bits flipped, which lets a reader tell a real
    // header from stray bytes.
    EXPECT_EQ(reply->header.magic, kCnxn ^ 0xFFFFFFFFu) << c.name;
    EXPECT_EQ(reply->header.arg0, c.device_version) << c.name;
    EXPECT_EQ(reply->header.arg1, c.device_max) << c.name;
    // Once both ends are at the version that skips sums, the field must be zero; a correct sum
    // would fail here too.
    EXPECT_EQ(reply->header.data_check, c.checksum ? Checksum(reply->payload) : 0u) << c.name;
    if (c.old_device) {
      // The length of 9 is given because the payload ends with a NUL byte, where the plain
      // constructor would stop. The bytes add up to 624 for the letters of "device", 116 for the
      // two colons and 0 for the NUL, which makes the 740 checked next. That fixed number doesn't
      // depend on Checksum being right.
      EXPECT_EQ(reply->payload, std::string("device::\0", 9)) << c.name;
      EXPECT_EQ(reply->header.data_check, 740u) << c.name;
    } else {
      EXPECT_TRUE(reply->payload.starts_with("device::ro.product.name=")) << c.name;
      EXPECT_NE(reply->payload.find("ro.product.model="), std::string::npos) << c.name;
    }
  }
}

TEST(LabHandshakeTest, MessagesThatBreakTheFramingDropTheTransport) {
  struct Case {
    const char* name;
    bool old_device;
    std::uint32_t version;  // offered at CNXN
    std::string bad;        // sent after the handshake
    bool dropped;
  };
  const std::string open = std::string("shell:pm path kavlen.android\0", 29);
  // Builds a whole OPEN by hand, so that the sum and the magic can be wrong: six 4-byte words
  // (command, the host's stream id 7, zero, payload length, sum, magic), then the payload. The
  // length word is taken from the payload, so the header and the bytes behind it agree in every
  // case.
  auto with = [&](std::uint32_t check, std::uint32_t magic, const std::string& payload) {
    return Le32(kOpen) + Le32(7) + Le32(0) + Le32(static_cast<std::uint32_t>(payload.size())) +
           Le32(check) + Le32(magic) + payload;
  };
  // The first row is off by one in the sum, the third sends the command itself where its inverse
  // belongs, and the last is one byte over the limit. The second row sends a zero sum and must
  // still be served, because that handshake agreed to skip sums.
  const std::vector<Case> cases = {
      {"wrong sum while sums are checked", false, kVersionMin,
       with(Checksum(open) + 1, kOpen ^ 0xFFFFFFFFu, open), true},
      {"no sum once the version skips it", false, kVersionSkipChecksum,
       with(0, kOpen ^ 0xFFFFFFFFu, open), false},
      {"wrong magic", false, kVersionSkipChecksum, with(0, kOpen, open), true},
      {"payload beyond an old device's 4096 bytes", true, kVersionMin,
       with(0, kOpen ^ 0xFFFFFFFFu, std::string(4097, 'a')), true},
  };
  for (const Case& c : cases) {
    LabOptions options;
    options.old_device = c.old_device;
    RunningLab lab(options);
    TestHost host;
    ASSERT_TRUE(host.Connect(lab.port())) << c.name;
    // Whether sums are checked depends on the version agreed here, so the bad bytes may only
    // follow a finished handshake.
    ASSERT_TRUE(host.Handshake(c.version, 4096)) << c.name;
    host.SendRaw(c.bad);
    if (c.dropped) {
      EXPECT_TRUE(host.WaitClosed()) << c.name;
      EXPECT_TRUE(lab.log().WaitFor("transport dropped")) << c.name;
    } else {
      // The OPEN that passes is answered with an OKAY whose arg1 names the host's stream id, the 7
      // written into the header above.
      std::optional<Message> reply = host.Read();
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->header.command, kOkay) << c.name;
      EXPECT_EQ(reply->header.arg1, 7u) << c.name;
    }
  }
}

TEST(LabHandshakeTest, ARepeatedHandshakeRenegotiates) {
  RunningLab lab(LabOptions{});
  TestHost host;
  ASSERT_TRUE(host.Connect(lab.port()));
  ASSERT_TRUE(host.Handshake(kVersionSkipChecksum, 1024 * 1024));
  // The first handshake agreed on skipping sums and on 1 MiB. A second CNXN on the same connection
  // must replace both: the answer gives 512 and carries a sum again, where the field would be zero
  // had the old version been kept.
  std::optional<Message> again = host.Handshake(kVersionMin, 512);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header.arg1, 512u);
  EXPECT_EQ(again->header.data_check, Checksum(again->payload));
}

TEST(LabOpenTest, OpenWithArg1IsAnsweredByTheKindOfDevice) {
  struct Case {
    const char* name;
    bool old_device;
    std::optional<OpenArg1Policy> policy;
    std::uint32_t arg1;
    std::uint32_t answer;  // kOkay, kClse, or 0 for no answer at all
  };
  // Without a policy the kind of device decides. A policy set in the options goes before that: the
  // last row is a current device too, but kIgnore turns its refusal into silence.
  const std::vector<Case> cases = {
      {"current device, arg1 0", false, std::nullopt, 0, kOkay},
      {"current device refuses arg1 5", false, std::nullopt, 5, kClse},
      {"old device takes arg1 5", true, std::nullopt, 5, kOkay},
      {"a device that stays silent", false, OpenArg1Policy::kIgnore, 5, 0},
  };
  for (const Case& c : cases) {
    LabOptions options;
    options.old_device = c.old_device;
    options.open_arg1 = c.policy;
    RunningLab lab(options);
    TestHost host;
    ASSERT_TRUE(host.Connect(lab.port())) << c.name;
    ASSERT_TRUE(host.Handshake()) << c.name;
    std::uint32_t first = 0;
    // The id is stored in first within the call, for the checks below. Ids 40 and 41 differ so
    // that arg1 of a reply shows which OPEN it answers.
    host.Send(kOpen, first = 40, c.arg1, std::string("sync:\0", 6));
    // A second, well-formed OPEN: whatever came for the first arrives before its answer.
    host.Send(kOpen, 41, 0, std::string("sync:\0", 6));
    std::optional<Message> reply = host.Read();
    ASSERT_TRUE(reply) << c.name;
    // Silence is proved without waiting for a timeout: if the first message to arrive answers 41,
    // then 40 got no answer.
    if (c.answer == 0) {
      EXPECT_EQ(reply->header.arg1, 41u) << c.name << ": the first OPEN was answered";
      continue;
    }
    EXPECT_EQ(reply->header.command, c.answer) << c.name;
    EXPECT_EQ(reply->header.arg1, first) << c.name;
    // A refused OPEN never got a stream on the device, so there is no device id to report and arg0
    // is 0.
    if (c.answer == kClse) {
      EXPECT_EQ(reply->header.arg0, 0u) << c.name;
    }
  }
}

TEST(LabOpenTest, UnknownServicesAndPortsAreRefused) {
  RunningLab lab(LabOptions{});
  TestHost host;
  ASSERT_TRUE(host.Connect(lab.port()));
  ASSERT_TRUE(host.Handshake());
  // All these go over one connection, so a refusal must close just the stream asked for and leave
  // the transport up for the next OPEN. The list has a port close to the relay's 4779 and a shell
  // request without a command.
  for (const std::string service : {"tcp:4781", "tcp:80", "jdwp:1", "shell:", "framebuffer:"}) {
    std::uint32_t id = 0;
    std::optional<Message> reply = host.Open(service, &id);
    ASSERT_TRUE(reply) << service;
    EXPECT_EQ(reply->header.command, kClse) << service;
    EXPECT_EQ(reply->header.arg1, id) << service;
  }
}

TEST(LabStreamTest, OutputIsCutToTheHostsMaximumAndWaitsForEachOkay) {
  RunningLab lab(LabOptions{});
  TestHost host;
  ASSERT_TRUE(host.Connect(lab.port()));
  ASSERT_TRUE(host.Handshake(kVersionMin, 16));
  // A start of a missing activity prints a few lines: far more than 16 bytes.
  const std::string command = "am start -n kavlen.android/.Missing";
  // The expected text comes from running the same command directly on a phone with the same
  // package, so the test checks how the output is carried and not its wording.
  PhoneState reference;
  reference.Install(kPlainPackage);
  const std::string expected = RunShellCommand(command, reference, {}).output;

  std::uint32_t a = 0;
  std::optional<Message> opened = host.Open("shell:" + command, &a);
  ASSERT_TRUE(opened && opened->header.command == kOkay);
  // This piece is taken with a plain Read and left unacknowledged, so the stream must stand still
  // from here until the OKAY is sent further down.
  std::optional<Message> first = host.Read();
  ASSERT_TRUE(first && first->header.command == kWrte);
  EXPECT_EQ(first->header.arg0, opened->header.arg0);
  EXPECT_EQ(first->header.arg1, a);
  // Without our OKAY the stream must not send more: the next message answers another OPEN.
  std::uint32_t b = 0;
  // A waiting stream holds up only itself: this one must open and run to its end meanwhile. Had
  // the lab sent on without the OKAY, the next message would be a WRTE for the first stream, and
  // the checks of command and id would fail.
  std::optional<Message> other = host.Open("shell:pm path kavlen.android", &b);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->header.command, kOkay);
  EXPECT_EQ(other->header.arg1, b);
  ASSERT_EQ(host.Drain(b, other->header.arg0), "package:/data/app/kavlen.android/base.apk\n");

  // Acknowledges the piece read by hand above. Without it the stream would keep waiting and the
  // rest of the output would not come.
  host.Send(kOkay, a, opened->header.arg0, "");
  std::optional<std::string> rest = host.Drain(a, opened->header.arg0);
  ASSERT_TRUE(rest);
  // The pieces must join to the exact text, with nothing lost or sent twice around the pause.
  EXPECT_EQ(first->payload + *rest, expected);
  EXPECT_LE(host.largest_payload_seen(), 16u);
}

// The services in the order the program runs them on a phone without the application:
// relay refused, both probes empty, the package pushed, installed and removed, the premium
// edition started, and the relay accepted.
TEST(LabProvisioningTest, AFirstTimeInstallBringsTheRelay) {
  // A lab has the plain edition installed by default; emptying the list gives the phone without
  // the application.
  LabOptions options;
  options.installed.clear();
  RunningLab lab(options);
  TestHost host;
  ASSERT_TRUE(host.Connect(lab.port()));
  ASSERT_TRUE(host.Handshake(kVersionMin, 4096));

  std::uint32_t id = 0;
  std::optional<Message> relay = host.Open("tcp:4779", &id);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->header.command, kClse);
  EXPECT_EQ(host.Shell("pm path kavlen.android.premium"), "");
  EXPECT_EQ(host.Shell("pm path kavlen.android"), "");

  // Push as the program does: stat, then the send header with the first 4040 bytes in one
  // write, the rest in 4096-byte writes, DONE behind the last bytes.
  const std::string path = "/data/local/tmp/Kavlen_Android.apk";
  std::string package(46392, '\0');
  // The pattern repeats every 251 bytes, which doesn't divide 4096: each write starts 80 bytes
  // further into the pattern than the one before. A write that is lost, repeated or swapped
  // therefore shows when the stored file is compared.
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i % 251);
  std::optional<Message> sync = host.Open("sync:", &id);
  ASSERT_TRUE(sync && sync->header.command == kOkay);
  const std::uint32_t device_id = sync->header.arg0;
  // Sends one piece and waits for its OKAY, since a stream may have only one unacknowledged write
  // at a time. It gives false if nothing comes, if another kind of message comes, or if the OKAY
  // is for another stream.
  auto write_await_okay = [&](const std::string& data) {
    host.Send(kWrte, id, device_id, data);
    std::optional<Message> okay = host.Read();
    return okay && okay->header.command == kOkay && okay->header.arg1 == id;
  };
  // Takes one reply of the sync service and acknowledges it, so that the device may send its next
  // one. No message, or one of another kind, gives an empty string, which fails the comparison at
  // the call.
  auto take_reply = [&]() -> std::string {
    std::optional<Message> m = host.Read();
    if (!m || m->header.command != kWrte) return "";
    host.Send(kOkay, id, device_id, "");
    return m->payload;
  };
  // 34 is the length of the path: 16 characters of folder and 18 of file name. The twelve zero
  // bytes of the reply are the mode, size and time of a file that isn't there.
  ASSERT_TRUE(write_await_okay("STAT" + Le32(34) + path));
  EXPECT_EQ(take_reply(), "STAT" + std::string(12, '\0'));
  // The 40 counts the path and ",33206", which is octal 100666: a regular file with read and write
  // for all. The whole stream is 48 + 8 + 46392 + 8 = 46456 bytes and goes out in 12 writes, the
  // last one 1400 bytes long.
  const std::string stream = "SEND" + Le32(40) + path + ",33206" + "DATA" + Le32(46392) + package +
                             "DONE" + Le32(1309966346);
  for (std::size_t at = 0; at < stream.size(); at += 4096) {
    ASSERT_TRUE(write_await_okay(stream.substr(at, 4096))) << at;
  }
  EXPECT_EQ(take_reply(), "OKAY" + Le32(0));
  // After QUIT the lab closes the stream and sends no more data, so the drain gives an empty
  // string and not a missing one.
  host.Send(kWrte, id, device_id, "QUIT" + Le32(0));
  EXPECT_EQ(host.Drain(id, device_id), "");
  ASSERT_TRUE(lab.lab().phone().File(path));
  EXPECT_EQ(lab.lab().phone().File(path)->bytes, package);

  EXPECT_EQ(host.Shell("pm install " + path), "Success\n");
  EXPECT_EQ(host.Shell("rm " + path), "");
  EXPECT_FALSE(lab.lab().phone().File(path));
  std::optional<std::string> started = host.Shell(
      "am start -n kavlen.android.premium/kavlen.android.premium.Kavlen -a "
      "android.intent.action.MAIN -c android.intent.category.LAUNCHER");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->find("Error"), std::string::npos) << *started;

  // The same request that was refused at the start must now be accepted.
  relay = host.Open("tcp:4779", &id);
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->header.command, kOkay);
  EXPECT_TRUE(lab.lab().phone().IsInstalled(kPremiumPackage));
  EXPECT_FALSE(lab.lab().phone().IsInstalled(kPlainPackage));
}

TEST(LabProvisioningTest, TheRelayListensOnlyOnceStartedAndWhenAllowed) {
  struct Case {
    const char* name;
    bool running;
    bool no_listener;
    std::uint32_t before_start;
    std::uint32_t after_start;
  };
  // app_running has the application up from the beginning, and no_listener keeps its port shut
  // even after a start. So the second row goes from CLSE to OKAY through am start alone, while the
  // third stays refused.
  const std::vector<Case> cases = {
      {"running application", true, false, kOkay, kOkay},
      {"installed, not started", false, false, kClse, kOkay},
      {"started but never listening", false, true, kClse, kClse},
  };
  for (const Case& c : cases) {
    LabOptions options;
    options.app_running = c.running;
    options.no_listener = c.no_listener;
    RunningLab lab(options);
    TestHost host;
    ASSERT_TRUE(host.Connect(lab.port())) << c.name;
    ASSERT_TRUE(host.Handshake()) << c.name;
    std::uint32_t id = 0;
    std::optional<Message> before = host.Open("tcp:4779", &id);
    ASSERT_TRUE(before) << c.name;
    EXPECT_EQ(before->header.command, c.before_start) << c.name;
    // One relay stream at a time: the host closes this one before it opens the next.
    if (before->header.command == kOkay) host.Send(kClse, id, before->header.arg0, "");
    // In the first row this starts an application that already runs, which must not cost it its
    // listener.
    ASSERT_TRUE(host.Shell("am start -n kavlen.android/kavlen.android.Kavlen")) << c.name;
    std::optional<Message> after = host.Open("tcp:4779", &id);
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(after->header.command, c.after_start) << c.name;
  }
}

}  // namespace
}  // namespace phonelab
