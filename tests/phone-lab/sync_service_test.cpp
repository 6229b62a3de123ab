// The file-sync service: pushes arrive as a byte stream cut anywhere, replies follow the
// sync protocol, and malformed requests fail the session.
#include "tools/phone-lab/sync_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/phone-lab/adb_wire.h"

namespace phonelab {
namespace {

// Checks a sync session by feeding it hand-built requests and comparing its raw reply bytes and
// what the phone state then holds. Request and Package build the streams, and FeedAll pushes them
// through a session piece by piece. The session keeps its place between calls, so a stream may be
// split over several. A stored file is read back from the PhoneState given to the session.
const std::string kPath = "/data/local/tmp/Kavlen_Android.apk";

// The value is a byte count for STAT, SEND and DATA, but the modification time for DONE. It is
// passed by hand, not taken from the body, so a case can declare a length with no bytes behind it.
std::string Request(const std::string& id, std::uint32_t value, const std::string& body = "") {
  std::string out = id;
  AppendLe32(&out, value);
  return out + body;
}

// The pattern runs 7, 138, 13 and so on, repeating only after 256 bytes, so a lost or swapped byte
// shows in the comparison.
std::string Package(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return bytes;
}

struct Fed {
  std::string reply;
  std::vector<std::string> notes;
};

// Replies of all pieces run together in one string, and each call starts an empty one.
Fed FeedAll(SyncSession& session, const std::vector<std::string>& pieces) {
  Fed fed;
  for (const std::string& piece : pieces) session.Feed(piece, &fed.reply, &fed.notes);
  return fed;
}

TEST(SyncServiceTest, TheProgramsUploadIsStoredByteForByte) {
  // The upload as the program sends it: one DATA chunk declared for the whole package, its
  // bytes spread over 4096-byte writes, DONE packed behind the last bytes.
  const std::string package = Package(46392);
  const std::string stat = Request("STAT", 34, kPath);
  ASSERT_EQ(stat.size(), 42u);
  std::string stream = Request("SEND", 40, kPath + ",33206") + Request("DATA", 46392) + package +
                       Request("DONE", 1309966346);
  std::vector<std::string> writes;
  for (std::size_t at = 0; at < stream.size(); at += 4096)
    writes.push_back(stream.substr(at, 4096));
  // 48 bytes of SEND, 8 of DATA header, 46392 of package and 8 of DONE make 46456: eleven full
  // writes and one of 1400.
  ASSERT_EQ(writes.size(), 12u);
  ASSERT_EQ(writes.back().size(), 1392u + 8u);

  PhoneState phone;
  SyncSession session(&phone);
  Fed first = FeedAll(session, {stat});
  EXPECT_EQ(first.reply, Request("STAT", 0) + std::string(8, '\0'));  // absent: all zero
  Fed pushed = FeedAll(session, writes);
  EXPECT_EQ(pushed.reply, Request("OKAY", 0));
  EXPECT_FALSE(session.finished());

  const std::optional<StoredFile> file = phone.File(kPath);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bytes, package);
  EXPECT_EQ(file->mtime, 1309966346u);

  Fed again = FeedAll(session, {stat, Request("QUIT", 0)});
  // Octal 0100666 is the decimal 33206 sent with SEND; size and time follow it. QUIT adds no
  // reply.
  std::string expected = Request("STAT", 0100666);
  AppendLe32(&expected, 46392);
  AppendLe32(&expected, 1309966346);
  EXPECT_EQ(again.reply, expected);
  EXPECT_TRUE(session.finished());
}

TEST(SyncServiceTest, APushCutAtAnyByteGivesTheSameFile) {
  const std::string package = Package(300);
  const std::string stream = Request("SEND", 19, "/sdcard/x.bin,33188") + Request("DATA", 100) +
                             package.substr(0, 100) + Request("DATA", 200) + package.substr(100) +
                             Request("DONE", 7);
  // The first and last cuts leave one piece empty. A new phone each round keeps an earlier file
  // from passing the check.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    PhoneState phone;
    SyncSession session(&phone);
    Fed fed = FeedAll(session, {stream.substr(0, cut), stream.substr(cut)});
    ASSERT_EQ(fed.reply, Request("OKAY", 0)) << "cut at " << cut;
    const std::optional<StoredFile> file = phone.File("/sdcard/x.bin");
    ASSERT_TRUE(file) << "cut at " << cut;
    EXPECT_EQ(file->bytes, package) << "cut at " << cut;
    // 33188 is octal 0100644; the stored mode holds only the permission bits.
    EXPECT_EQ(file->mode, 0644u);
  }
}

TEST(SyncServiceTest, MalformedRequestsFailTheSession) {
  struct Case {
    const char* name;
    std::string stream;
    std::string reason;  // part of the FAIL text
  };
  // A valid start, so the failure comes from what follows it.
  const std::string send = Request("SEND", 40, kPath + ",33206");
  const std::vector<Case> cases = {
      {"unknown request", Request("LIST", 4, "/tmp"), "unknown sync request"},
      {"path too long", Request("STAT", 1025, std::string(1025, 'a')), "path too long"},
      {"outside the writable folders",
       Request("SEND", 23, "/system/app/x.apk,33206") + Request("DATA", 1) + "x", "Permission"},
      {"oversize chunk", send + Request("DATA", 64 * 1024 + 1), "oversize"},
      {"neither DATA nor DONE", send + Request("DATA", 1) + "x" + Request("QUIT", 0),
       "expected DATA or DONE"},
  };
  for (const Case& c : cases) {
    PhoneState phone;
    SyncSession session(&phone);
    Fed fed = FeedAll(session, {c.stream});
    ASSERT_GE(fed.reply.size(), 8u) << c.name;
    EXPECT_EQ(fed.reply.substr(0, 4), "FAIL") << c.name;
    const std::string text = fed.reply.substr(8);
    // The length covers all the rest of the reply, so nothing follows the FAIL.
    EXPECT_EQ(ReadLe32(reinterpret_cast<const unsigned char*>(fed.reply.data() + 4)), text.size())
        << c.name;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
    EXPECT_TRUE(session.finished()) << c.name;
    EXPECT_FALSE(phone.File(kPath)) << c.name;
    // Nothing after a failure is taken as a request.
    std::string more;
    std::vector<std::string> notes;
    session.Feed(Request("STAT", 34, kPath), &more, &notes);
    EXPECT_TRUE(more.empty()) << c.name;
  }
}

TEST(SyncServiceTest, APushWithoutDoneStoresNothing) {
  PhoneState phone;
  SyncSession session(&phone);
  Fed fed = FeedAll(session, {Request("SEND", 40, kPath + ",33206") + Request("DATA", 3) + "abc"});
  EXPECT_TRUE(fed.reply.empty());
  EXPECT_FALSE(phone.File(kPath));
}

}  // namespace
}  // namespace phonelab
