/*
 * Checks the store that keeps relayed connections and their queued messages, by calling its
 * functions directly with no relay running. The functions work on one shared store that must be
 * open; the fixture opens it empty before each test and closes it afterwards, so no row passes
 * from one test to the next. Most tests insert a row or queue messages under a key, change them
 * and read them back. Two work without the fixture: one runs the store's SQL on a database of its
 * own, the other damages that SQL to make opening fail.
 */
#include "android/relay/connection_store.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/fakes/recording_ui.h"

namespace kavlen {
namespace {

using Bytes = std::vector<std::uint8_t>;

RelayKey Key(std::uint32_t address, std::uint16_t remote, std::uint16_t local) {
  return RelayKey::FromHostOrder(address, remote, local);
}

// The address has its top bit set, so a key that took it for a signed number would show up in
// these tests.
const RelayKey kKey = Key(0xCB007105, 80, 777);

class ConnectionStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test's body from running against a store that is not open.
  void SetUp() override { ASSERT_TRUE(OpenConnectionStateStore()); }
  void TearDown() override { CloseConnectionStateStore(); }
};

TEST_F(ConnectionStoreTest, InsertedRowStartsOpeningWithTheSynNumbers) {
  // A sequence number above 0x7FFFFFFF, which would come back wrong if it were cut to a signed
  // 32-bit value.
  ASSERT_EQ(InsertConnection(kKey, 0x89ABCDEF, 0), 1);
  ConnectionRow row;
  ASSERT_EQ(GetConnection(kKey, &row), 1);
  EXPECT_EQ(row.sequence_number, 0x89ABCDEFu);
  EXPECT_EQ(row.ack_number, 0u);
  EXPECT_EQ(row.state, ConnOpening);
  EXPECT_EQ(row.initial_window, 0);
  EXPECT_EQ(row.last_window, 0);
}

TEST_F(ConnectionStoreTest, SecondInsertForAKeyFailsAndLeavesTheRow) {
  ASSERT_EQ(InsertConnection(kKey, 100, 0), 1);
  ASSERT_EQ(SetConnectionState(kKey, ConnEstablished), 1);
  // The refused insert brings other numbers, so a store that replaced the row would show 999 and
  // the opening state.
  EXPECT_EQ(InsertConnection(kKey, 999, 5), -1);
  ConnectionRow row;
  ASSERT_EQ(GetConnection(kKey, &row), 1);
  EXPECT_EQ(row.sequence_number, 100u);
  EXPECT_EQ(row.state, ConnEstablished);
}

TEST_F(ConnectionStoreTest, MissingRowsAreReportedAndOutValuesStayUntouched) {
  ConnectionRow row;
  // Values that no lookup would write, so an output touched in spite of the missing row is
  // noticed. A missing row gives 0 from GetConnection and TakeOldestBufferedMessage but -1 from
  // GetConnectionState.
  row.sequence_number = 7;
  row.ack_number = 8;
  row.state = 9;
  EXPECT_EQ(GetConnection(kKey, &row), 0);
  EXPECT_EQ(row.sequence_number, 7u);
  EXPECT_EQ(row.ack_number, 8u);
  EXPECT_EQ(row.state, 9);
  EXPECT_EQ(GetConnectionState(kKey), -1);
  std::uint32_t ack = 77;
  Bytes message;
  EXPECT_EQ(TakeOldestBufferedMessage(kKey, &ack, &message), 0);
  EXPECT_TRUE(message.empty());
  EXPECT_EQ(ack, 77u);
}

TEST_F(ConnectionStoreTest, EachKeyFieldTellsRowsApart) {
  // Each of the other three keys differs from the first in one field only. If that field were left
  // out of the comparison, its insert would fail as a duplicate.
  const RelayKey keys[] = {kKey, Key(0xCB007106, 80, 777), Key(0xCB007105, 81, 777),
                           Key(0xCB007105, 80, 778)};
  std::uint32_t sequence = 1;
  for (const RelayKey& k : keys) ASSERT_EQ(InsertConnection(k, sequence++, 0), 1);
  sequence = 1;
  for (const RelayKey& k : keys) {
    ConnectionRow row;
    ASSERT_EQ(GetConnection(k, &row), 1);
    EXPECT_EQ(row.sequence_number, sequence++);
  }
}

TEST_F(ConnectionStoreTest, NumbersAndWindowsKeepTheirWholeRange) {
  struct Case {
    std::uint32_t sequence, ack;
    std::uint16_t initial, last;
  };
  const Case cases[] = {
      {0, 0, 0, 0}, {0xFFFFFFFF, 0x80000000, 65535, 65535}, {0x7FFFFFFF, 1, 64240, 4000}};
  for (const Case& c : cases) {
    // The result of an update tells that the statement ran, not that it found a row; a caller
    // cannot use it to learn whether the connection exists.
    ASSERT_EQ(SetSequenceNumber(kKey, 1), 1) << "an update without a row still runs";
    ASSERT_EQ(InsertConnection(kKey, 0, 0), 1);
    EXPECT_EQ(SetSequenceNumber(kKey, c.sequence), 1);
    EXPECT_EQ(SetAckNumber(kKey, c.ack), 1);
    EXPECT_EQ(SetInitialWindow(kKey, c.initial), 1);
    EXPECT_EQ(SetLastWindow(kKey, c.last), 1);
    ConnectionRow row;
    ASSERT_EQ(GetConnection(kKey, &row), 1);
    EXPECT_EQ(row.sequence_number, c.sequence);
    EXPECT_EQ(row.ack_number, c.ack);
    EXPECT_EQ(row.initial_window, c.initial);
    EXPECT_EQ(row.last_window, c.last);
    // Closing throws the row away. Without this the next case's insert would meet the same key and
    // return -1.
    CloseConnectionStateStore();
    ASSERT_TRUE(OpenConnectionStateStore());
  }
}

TEST_F(ConnectionStoreTest, StateValuesReadBack) {
  ASSERT_EQ(InsertConnection(kKey, 0, 0), 1);
  for (int state : {ConnOpening, ConnEstablished, ConnClosed}) {
    ASSERT_EQ(SetConnectionState(kKey, state), 1);
    EXPECT_EQ(GetConnectionState(kKey), state);
  }
}

TEST_F(ConnectionStoreTest, BufferedMessagesComeOutByLowestAck) {
  const RelayKey other = Key(0xCB007105, 80, 778);
  // Added as 10, 5, 20 and expected as 5, 10, 20, so neither the order of arrival nor its reverse
  // would pass. The other key holds ack 1, the lowest of all, which must not be taken for this
  // key.
  ASSERT_EQ(AddBufferedMessage(kKey, 10, Bytes{10, 10}.data(), 2), 1);
  ASSERT_EQ(AddBufferedMessage(kKey, 5, Bytes{5}.data(), 1), 1);
  ASSERT_EQ(AddBufferedMessage(other, 1, Bytes{1}.data(), 1), 1);
  ASSERT_EQ(AddBufferedMessage(kKey, 20, Bytes{20, 20, 20}.data(), 3), 1);
  EXPECT_EQ(CountBufferedMessages(kKey), 3);

  const std::pair<std::uint32_t, Bytes> expected[] = {{5, {5}}, {10, {10, 10}}, {20, {20, 20, 20}}};
  for (const auto& [ack, bytes] : expected) {
    std::uint32_t got_ack = 0;
    Bytes message;
    ASSERT_EQ(TakeOldestBufferedMessage(kKey, &got_ack, &message), 1);
    EXPECT_EQ(got_ack, ack);
    EXPECT_EQ(message, bytes);
  }
  std::uint32_t ack = 0;
  Bytes message;
  EXPECT_EQ(TakeOldestBufferedMessage(kKey, &ack, &message), 0);
  EXPECT_EQ(CountBufferedMessages(other), 1) << "another key's queue is its own";
}

TEST_F(ConnectionStoreTest, BufferedMessageIsCopiedWhenAdded) {
  Bytes caller = {1, 2, 3};
  ASSERT_EQ(AddBufferedMessage(kKey, 1, caller.data(), 3), 1);
  // Three bytes fit into the vector's present buffer, so they overwrite it in place; a store that
  // had kept the pointer would hand back nines.
  caller.assign({9, 9, 9});
  std::uint32_t ack = 0;
  Bytes message;
  ASSERT_EQ(TakeOldestBufferedMessage(kKey, &ack, &message), 1);
  EXPECT_EQ(message, (Bytes{1, 2, 3}));
}

TEST_F(ConnectionStoreTest, DeleteBufferedMessagesEmptiesOneQueue) {
  const RelayKey other = Key(0xCB007105, 80, 778);
  AddBufferedMessage(kKey, 1, Bytes{1}.data(), 1);
  AddBufferedMessage(kKey, 2, Bytes{2}.data(), 1);
  AddBufferedMessage(other, 1, Bytes{1}.data(), 1);
  // Two messages go, yet the result is 1: it reports success and not the number of rows.
  EXPECT_EQ(DeleteBufferedMessages(kKey), 1);
  EXPECT_EQ(CountBufferedMessages(kKey), 0);
  EXPECT_EQ(CountBufferedMessages(other), 1);
}

TEST_F(ConnectionStoreTest, OnlyClosedRowsAreReopenedOrPurged) {
  const RelayKey open_key = Key(0xCB007105, 80, 778);
  ASSERT_EQ(InsertConnection(kKey, 100, 0), 1);
  ASSERT_EQ(InsertConnection(open_key, 200, 0), 1);
  SetConnectionState(open_key, ConnEstablished);
  EXPECT_EQ(ReopenConnection(open_key, 5, 0), 0) << "an open connection is not reset";

  MarkConnectionClosed(kKey);
  ConnectionRow row;
  ASSERT_EQ(GetConnection(kKey, &row), 1);
  EXPECT_EQ(row.state, ConnClosed);
  EXPECT_EQ(row.sequence_number, 0u);
  // Leaves a window on the closed row, to show that reopening clears it along with setting the new
  // numbers.
  SetInitialWindow(kKey, 100);
  EXPECT_EQ(ReopenConnection(kKey, 500, 0), 1);
  ASSERT_EQ(GetConnection(kKey, &row), 1);
  EXPECT_EQ(row.state, ConnOpening);
  EXPECT_EQ(row.sequence_number, 500u);
  EXPECT_EQ(row.initial_window, 0);

  MarkConnectionClosed(kKey);
  EXPECT_EQ(DeleteClosedConnections(), 1);
  EXPECT_EQ(GetConnectionState(kKey), -1);
  EXPECT_EQ(GetConnectionState(open_key), ConnEstablished);
}

// Taking the oldest message of a key walks an index: no sort of the key's rows, however many
// are queued.
TEST(ConnectionStoreSqlTest, TakingTheOldestMessageNeedsNoSort) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  for (const char* text : kConnectionStoreSql.schema) {
    ASSERT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << text;
  }
  // Positions in the statements array. Whoever adds or moves a statement must adjust them, and the
  // 9 in the test of failing statements too.
  for (int which : {9, 10}) {  // select oldest, delete one
    std::string plan;
    sqlite3_stmt* explain = nullptr;
    std::string text = std::string("EXPLAIN QUERY PLAN ") + kConnectionStoreSql.statements[which];
    ASSERT_EQ(sqlite3_prepare_v2(db, text.c_str(), -1, &explain, nullptr), SQLITE_OK);
    while (sqlite3_step(explain) == SQLITE_ROW) {
      // The fourth column of EXPLAIN QUERY PLAN holds the readable step. SQLite names a temporary
      // B-tree there when it has to sort.
      plan += reinterpret_cast<const char*>(sqlite3_column_text(explain, 3));
      plan += "; ";
    }
    // Has to come before sqlite3_close, which refuses to close a connection with unfinalized
    // statements.
    sqlite3_finalize(explain);
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    EXPECT_NE(plan.find("TcpBufferAckIndex"), std::string::npos) << plan;
  }
  sqlite3_close(db);
}

TEST_F(ConnectionStoreTest, ClosedStoreAnswersErrorsAndReopensEmpty) {
  ASSERT_EQ(InsertConnection(kKey, 1, 0), 1);
  CloseConnectionStateStore();
  ConnectionRow row;
  std::uint32_t ack;
  Bytes message;
  EXPECT_EQ(InsertConnection(kKey, 1, 0), -1);
  EXPECT_EQ(GetConnectionState(kKey), -1);
  // A closed store gives -1 here, where an open one without the row gives 0.
  EXPECT_EQ(GetConnection(kKey, &row), -1);
  EXPECT_EQ(SetSequenceNumber(kKey, 1), -1);
  EXPECT_EQ(AddBufferedMessage(kKey, 1, Bytes{1}.data(), 1), -1);
  EXPECT_EQ(TakeOldestBufferedMessage(kKey, &ack, &message), -1);
  EXPECT_EQ(DeleteBufferedMessages(kKey), -1);
  ASSERT_TRUE(OpenConnectionStateStore());
  EXPECT_EQ(GetConnectionState(kKey), -1) << "nothing survives the store";
}

TEST(ConnectionStoreOpenTest, FailureToPrepareShowsAnErrorAndLeavesNothingOpen) {
  RecordingUi ui;
  for (int broken = 0; broken < 2; ++broken) {
    // A new copy for each round, so the second round fails by its statement alone, on an intact
    // schema.
    ConnectionStoreSql sql = kConnectionStoreSql;
    if (broken == 0) {
      sql.schema[2] = "CREATE TABLE TcpBuffer (";  // the schema fails
    } else {
      sql.statements[9] = "SELECT Ack, Data FROM NoSuchTable";  // a statement fails
    }
    EXPECT_FALSE(OpenConnectionStateStoreWith(sql));
    // In the second round the tables were created before the failure, so an insert could still
    // work if the store were left partly open.
    EXPECT_EQ(InsertConnection(kKey, 1, 0), -1) << "no statement may be half there";
  }
  auto boxes = ui.Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  for (const auto& box : boxes) {
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.icon, BoxIcon::kError);
    EXPECT_NE(box.text.find("Could not create the connection state store"), std::string::npos)
        << box.text;
  }
  EXPECT_NE(boxes[1].text.find("NoSuchTable"), std::string::npos) << "says what failed";

  ASSERT_TRUE(OpenConnectionStateStore()) << "a later open still works";
  EXPECT_EQ(InsertConnection(kKey, 1, 0), 1);
  CloseConnectionStateStore();
}

// The three relay threads use the store at once. Each thread here owns its keys and checks
// everything it reads; the sanitizers check the store's own locking.
TEST_F(ConnectionStoreTest, ThreadsWorkingAtOnceSeeTheirOwnRowsAndQueues) {
  constexpr int kThreads = 4;
  constexpr int kKeysPerThread = 25;
  constexpr int kMessagesPerKey = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Takes t by value because the loop goes on changing it; failures may be a reference since
    // every thread is joined before it goes away.
    threads.emplace_back([t, &failures] {
      for (int k = 0; k < kKeysPerThread; ++k) {
        // The thread's number is part of the address, so no two threads share a key, and a second
        // insert must fail in its own thread.
        RelayKey key = Key(0x0A000000u + t, 443, static_cast<std::uint16_t>(1000 + k));
        if (InsertConnection(key, k, 0) != 1) ++failures;
        if (InsertConnection(key, k, 0) != -1) ++failures;
        // Queues acks 600 down to 100, so taking them in rising order proves the ordering. The ack
        // number is set on the way and ends at 1, which the row is checked for below.
        for (int m = kMessagesPerKey; m > 0; --m) {
          std::uint8_t byte = static_cast<std::uint8_t>(m);
          if (AddBufferedMessage(key, static_cast<std::uint32_t>(m * 100), &byte, 1) != 1)
            ++failures;
          if (SetAckNumber(key, static_cast<std::uint32_t>(m)) != 1) ++failures;
        }
        for (int m = 1; m <= kMessagesPerKey; ++m) {
          std::uint32_t ack = 0;
          std::vector<std::uint8_t> message;
          if (TakeOldestBufferedMessage(key, &ack, &message) != 1 ||
              ack != static_cast<std::uint32_t>(m * 100) || message.size() != 1 ||
              message[0] != m) {
            ++failures;
          }
        }
        ConnectionRow row;
        if (GetConnection(key, &row) != 1 || row.sequence_number != static_cast<std::uint32_t>(k) ||
            row.ack_number != 1) {
          ++failures;
        }
        SetConnectionState(key, ConnEstablished);
        if (GetConnectionState(key) != ConnEstablished) ++failures;
      }
    });
  }
  // The joins come before the count is read, so it includes every thread's failures.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kavlen
