// The phone program's smaller parts: its command line, its log file, its byte queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "phone/byte_queue.h"
#include "phone/options.h"
#include "phone/relay_log.h"

namespace kavlen::phone {
namespace {

// Each row is parsed into fresh options. A refused row must name its cause, but only part of the
// reason is looked for, so the wording around it can change. The table covers acceptance only; the
// values are checked after it.
TEST(ProgramOptionsTest, TheCommandLineIsReadOrRefusedWithAReason) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    const char* error;  // part of the reason, when refused
  };
  // A flow read size of 65495 passes in the second row and 65496 is refused further down, which
  // pins the limit from both sides. The second row is used again below as cases[1], so a row put
  // in before it would break those checks.
  const Case cases[] = {
      {"defaults", {}, true, ""},
      {"everything",
       {"--address", "127.0.0.2", "--port", "0", "--flow-port", "5000", "--read-size", "4000",
        "--flow-read-size", "65495", "--log-dir", "/tmp", "--ready-fd", "7"},
       true,
       ""},
      {"no flow port", {"--no-flow-port"}, true, ""},
      {"port too large", {"--port", "65536"}, false, "--port needs a number"},
      {"port not a number", {"--flow-port", "x"}, false, "--flow-port needs a number"},
      {"read size zero", {"--read-size", "0"}, false, "--read-size needs a size from 1"},
      {"read size past a packet", {"--flow-read-size", "65496"}, false, "--flow-read-size"},
      {"negative descriptor", {"--ready-fd", "-1"}, false, "--ready-fd"},
      {"empty log folder", {"--log-dir", ""}, false, "--log-dir needs a folder"},
      {"unknown option", {"--fast"}, false, "unknown or incomplete option: --fast"},
      {"stray argument", {"extra"}, false, "unexpected argument: extra"},
  };
  for (const Case& c : cases) {
    ProgramOptions options;
    std::string error;
    EXPECT_EQ(ParseProgramOptions(c.args, &options, &error), c.ok) << c.name << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
  ProgramOptions defaults, all;
  std::string error;
  ASSERT_TRUE(ParseProgramOptions({}, &defaults, &error));
  EXPECT_EQ(defaults.relay.address, "127.0.0.1");
  EXPECT_EQ(defaults.relay.port, 4779);
  EXPECT_EQ(defaults.relay.flow_port, 4780);
  EXPECT_TRUE(defaults.relay.flow_port_enabled);
  EXPECT_EQ(defaults.relay.read_size, 1460u);
  EXPECT_EQ(defaults.ready_fd, -1);
  ASSERT_TRUE(ParseProgramOptions(cases[1].args, &all, &error));
  EXPECT_EQ(all.relay.address, "127.0.0.2");
  EXPECT_EQ(all.relay.port, 0);
  EXPECT_EQ(all.relay.flow_port, 5000);
  EXPECT_EQ(all.relay.read_size, 4000u);
  EXPECT_EQ(all.relay.flow_read_size, 65495u);
  EXPECT_EQ(all.log_folder, "/tmp");
  EXPECT_EQ(all.ready_fd, 7);
}

// A file that cannot be opened yields no characters, so a missing file reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The loop writes more than two files can hold, so the log turns at least twice. The second turn
// replaces the older file, and the "connected" line goes with it.
TEST(RelayLogTest, AFileLogIsKeptBelowItsBoundByStartingAfresh) {
  // mkdtemp writes the folder's name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/kavlen-relay-log-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string path = folder + "/" + RelayLog::kFileName;
  {
    RelayLog log;
    std::string error;
    ASSERT_TRUE(log.OpenFolder(folder, &error)) << error;
    // 0xCB00710A is CB.00.71.0A, that is 203.0.113.10.
    const RelayKey key = RelayKey::FromHostOrder(0xCB00710A, 80, 40000);
    log.Connection(key, "connected");
    // The log is still open here, so the line must reach the file without waiting for the log to
    // be destroyed.
    const std::string first = ReadFile(path);
    // "YYYY-MM-DD HH:MM:SS " then the key and the event.
    EXPECT_EQ(first.substr(20), "203.0.113.10:80 40000: connected\n") << first;
    EXPECT_EQ(::access(path.c_str(), R_OK), 0);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "the log is the application's own";
    const std::string line(200, 'l');
    for (std::size_t written = 0; written < 2 * RelayLog::kMaxFileBytes; written += line.size()) {
      log.Line(line);
    }
  }
  const std::string current = ReadFile(path), previous = ReadFile(path + ".1");
  EXPECT_LE(current.size(), RelayLog::kMaxFileBytes);
  EXPECT_LE(previous.size(), RelayLog::kMaxFileBytes);
  // A turn should come only when the next line no longer fits, so the older file ends less than
  // one line short of the bound; 300 covers a line of 200 characters and what the log adds to it.
  EXPECT_GT(previous.size(), RelayLog::kMaxFileBytes - 300);
  EXPECT_EQ(previous.find("connected"), std::string::npos)
      << "the first file went on the second turn";
  ::unlink(path.c_str());
  ::unlink((path + ".1").c_str());
  ::rmdir(folder.c_str());
}

TEST(RelayLogTest, AFolderThatCannotBeWrittenIsReported) {
  RelayLog log;
  std::string error;
  EXPECT_FALSE(log.OpenFolder("/nonexistent/folder", &error));
  EXPECT_NE(error.find("cannot open /nonexistent/folder/kavlen-relay.log"), std::string::npos)
      << error;
}

// Up to round 75 the take is at least as large as what is queued, so each round empties the queue.
// Round 76 adds 76 * 37 = 2812 bytes and takes only 4028 % 4000 = 28, and from there a backlog of
// 2784 bytes starts to build. Both patterns are needed to exercise the storage.
TEST(ByteQueueTest, BytesComeOutInOrderWhateverTheQueueDoesWithItsStorage) {
  ByteQueue queue;
  std::string expected;
  std::string taken;
  std::uint8_t next = 0;
  // Appends and reserved writes of varied sizes, with takes from the front in between, so that
  // the storage is moved to the front and grown along the way.
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = static_cast<std::size_t>(round * 37 % 5000);
    if (round % 2 == 0) {
      std::vector<std::uint8_t> bytes(n);
      for (auto& b : bytes) b = next++;
      queue.Append(bytes.data(), bytes.size());
      expected.append(bytes.begin(), bytes.end());
    } else {
      // The room asked for is 100 bytes more than is committed, and those 100 must never show up
      // as content. The bytes are copied to expected before the next Consume or Reserve, which may
      // move the storage.
      std::uint8_t* at = queue.Reserve(n + 100);
      for (std::size_t i = 0; i < n; ++i) at[i] = next++;
      queue.Commit(n);
      expected.append(reinterpret_cast<const char*>(at), n);
    }
    const std::size_t take = std::min(queue.size(), static_cast<std::size_t>(round * 53 % 4000));
    taken.append(reinterpret_cast<const char*>(queue.data()), take);
    queue.Consume(take);
    ASSERT_EQ(queue.size(), expected.size() - taken.size()) << round;
  }
  taken.append(reinterpret_cast<const char*>(queue.data()), queue.size());
  queue.Consume(queue.size());
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(taken == expected);
}

// What decides is the capacity reserved against the capacity kept, not how much was queued: one
// byte is enough in every case.
TEST(ByteQueueTest, StorageUpToTheKeptCapacityOutlivesEmptyingAndMoreIsGivenBack) {
  struct Case {
    std::size_t kept;
    std::size_t reserved;
    bool storage_kept;
  } cases[] = {
      {64 * 1024, 16 * 1024, true},
      {64 * 1024, 200 * 1024, false},  // an idle connection's queue costs nothing
      {512 * 1024, 200 * 1024, true},  // a stream's queue, which reserves large room every read
  };
  for (const Case& c : cases) {
    ByteQueue queue(c.kept);
    const std::uint8_t* room = queue.Reserve(c.reserved);
    // One byte goes in and out because the storage is kept or given back when the queue becomes
    // empty; Reserve alone would not bring that about.
    queue.Commit(1);
    queue.Consume(1);
    ASSERT_TRUE(queue.empty());
    EXPECT_EQ(queue.capacity() > 0, c.storage_kept) << c.kept << " " << c.reserved;
    if (c.storage_kept) {
      EXPECT_EQ(queue.Reserve(c.reserved), room) << "the same storage again";
    }
  }
}

}  // namespace
}  // namespace kavlen::phone
