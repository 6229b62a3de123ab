#include "app/usage_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "process/state.h"
#include "tests/app/support/usage_db.h"

namespace kavlen {
namespace {

namespace fs = std::filesystem;

class UsageStoreTest : public ::testing::Test {
 protected:
  TempFolder temp_;
  std::string data_ = temp_.path();
};

TEST_F(UsageStoreTest, OpensAndCreatesTheFileInsideTheDataFolder) {
  UsageStore store(data_);
  ASSERT_TRUE(store.opened());
  EXPECT_EQ(store.path(), data_ + "/Kavlen/usage.db");
  EXPECT_TRUE(fs::is_regular_file(store.path()));
  EXPECT_EQ(store.last_sums(), UsageSums{});
}

TEST_F(UsageStoreTest, DefaultLocationIsTheUserDataFolder) {
  ScopedEnv xdg("XDG_DATA_HOME", data_);
  UsageStore store;
  ASSERT_TRUE(store.opened());
  EXPECT_EQ(store.path(), data_ + "/Kavlen/usage.db");
  EXPECT_TRUE(fs::is_regular_file(store.path()));
}

TEST_F(UsageStoreTest, MissingDataFolderIsCreated) {
  // A fresh account has no per-user data folder until something writes there.
  const std::string data = data_ + "/home/.local/share";
  UsageStore store(data);
  ASSERT_TRUE(store.opened());
  EXPECT_TRUE(fs::is_regular_file(data + "/Kavlen/usage.db"));
}

TEST_F(UsageStoreTest, DoesNotOpenWhereTheStoreCannotBeMade) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& data);
    std::string data_folder;  // relative to the temp folder; empty means no data folder
  };
  const Case cases[] = {
      {"data folder is a file", [](const std::string& d) { std::ofstream(d + "/plain") << "x"; },
       "/plain"},
      {"data folder lies below a file",
       [](const std::string& d) { std::ofstream(d + "/plain") << "x"; }, "/plain/share"},
      {"Kavlen is a file",
       [](const std::string& d) { std::ofstream(d + "/Kavlen") << "not a folder"; }, ""},
      {"usage.db is a folder",
       [](const std::string& d) { fs::create_directories(d + "/Kavlen/usage.db"); }, ""},
      {"usage.db is not a database",
       [](const std::string& d) {
         fs::create_directories(d + "/Kavlen");
         std::ofstream(d + "/Kavlen/usage.db") << std::string(4096, 'z');
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    c.prepare(temp.path());
    UsageStore store(temp.path() + c.data_folder);
    EXPECT_FALSE(store.opened());
    EXPECT_FALSE(store.RecordUsage(1.0, 2.0, 3, 4));
    EXPECT_FALSE(store.SumUsage({2024, 1, 1}, {2024, 12, 31}));
    EXPECT_EQ(store.last_sums(), UsageSums{});
  }
}

TEST_F(UsageStoreTest, NoDataFolderMeansNotOpened) {
  UsageStore store(std::string{});
  EXPECT_FALSE(store.opened());
  EXPECT_FALSE(store.RecordUsage(1.0, 2.0, 3, 4));
}

// The local date and time now, in the text form u_date holds.
// From the precise clock, as SQLite reads it: time() may come from a coarse clock that lags
// it by a few milliseconds, and so still name the second before one SQLite has entered.
std::string LocalNowText() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST_F(UsageStoreTest, RecordWritesOneRowDatedNowInLocalTime) {
  // Fourteen hours east of UTC, so that a row dated in UTC could not pass for local time.
  ScopedEnv tz("TZ", "<+14>-14");
  tzset();
  UsageStore store(data_);
  ASSERT_TRUE(store.opened());
  const CalendarDate before_day = LocalToday();
  const std::string before = LocalNowText();
  ASSERT_TRUE(store.RecordUsage(1.5, 0.25, 30, 40));
  const std::string after = LocalNowText();
  const CalendarDate after_day = LocalToday();

  RawDatabase raw(store.path());
  auto rows = raw.Rows("SELECT u_mb_in, u_mb_out, u_packets_in, u_packets_out, u_date FROM usage");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1.5");
  EXPECT_EQ(rows[0][1], "0.25");
  EXPECT_EQ(rows[0][2], "30");
  EXPECT_EQ(rows[0][3], "40");
  const std::string& date = rows[0][4];
  EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << date;
  EXPECT_LE(before, date);
  EXPECT_LE(date, after);

  // The row just written lies inside today's whole-day range.
  ASSERT_TRUE(store.SumUsage(before_day, after_day));
  EXPECT_EQ(store.last_sums(), (UsageSums{1.5, 0.25, 30, 40}));
}

TEST_F(UsageStoreTest, PacketCountsAboveTwoToThe31AreStoredAndSummedAsCounted) {
  UsageStore store(data_);
  ASSERT_TRUE(store.opened());
  const CalendarDate before = LocalToday();
  ASSERT_TRUE(store.RecordUsage(0, 0, 3000000000u, 4294967295u));
  ASSERT_TRUE(store.RecordUsage(0, 0, 3000000000u, 1));
  const CalendarDate after = LocalToday();

  RawDatabase raw(store.path());
  EXPECT_EQ(raw.Rows("SELECT MIN(u_packets_in), MIN(u_packets_out) FROM usage")[0],
            (std::vector<std::string>{"3000000000", "1"}));
  ASSERT_TRUE(store.SumUsage(before, after));
  EXPECT_EQ(store.last_sums().packets_received, 6000000000u);
  EXPECT_EQ(store.last_sums().packets_sent, 4294967296u);
}

// Rows dated by the test around March 2024.
class UsageRangeTest : public UsageStoreTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.opened());
    RawDatabase raw(store_.path());
    // megabytes in, megabytes out, packets in, packets out, date: each row's values are
    // distinct powers of two so that every sum names exactly the rows it counted.
    raw.Exec(
        "INSERT INTO usage (u_mb_in, u_mb_out, u_packets_in, u_packets_out, u_date) VALUES "
        "(1, 0.5, 1, 10, '2024-02-29 23:59:59'),"
        "(2, 1.0, 2, 20, '2024-03-01 00:00:00'),"
        "(4, 2.0, 4, 40, '2024-03-15 12:30:00'),"
        "(8, 4.0, 8, 80, '2024-03-31 23:59:59'),"
        "(16, 8.0, 16, 160, '2024-04-01 00:00:00');");
  }
  UsageStore store_{data_};
};

TEST_F(UsageRangeTest, SumsWholeDaysWithBothEndDaysIncluded) {
  struct Case {
    CalendarDate start, end;
    UsageSums sums;
  };
  const Case cases[] = {
      // Midnight on the first day and the last second of the last day both count; the
      // seconds just outside do not.
      {{2024, 3, 1}, {2024, 3, 31}, {14, 7, 14, 140}},
      {{2024, 3, 15}, {2024, 3, 15}, {4, 2, 4, 40}},    // one day
      {{2024, 3, 1}, {2024, 3, 1}, {2, 1, 2, 20}},      // midnight only
      {{2024, 2, 29}, {2024, 2, 29}, {1, 0.5, 1, 10}},  // last second only
      {{2024, 4, 1}, {2024, 4, 30}, {16, 8, 16, 160}},
      {{2024, 1, 1}, {2024, 12, 31}, {31, 15.5, 31, 310}},
      {{2024, 3, 16}, {2024, 3, 30}, {0, 0, 0, 0}},  // nothing in range
      {{2024, 3, 31}, {2024, 3, 1}, {0, 0, 0, 0}},   // start after end
      {{2025, 1, 1}, {2025, 1, 31}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatDate(c.start) + " .. " + FormatDate(c.end));
    ASSERT_TRUE(store_.SumUsage(c.start, c.end));
    EXPECT_EQ(store_.last_sums(), c.sums);
  }
}

TEST_F(UsageRangeTest, FailedQueryKeepsThePreviousSums) {
  ASSERT_TRUE(store_.SumUsage({2024, 3, 1}, {2024, 3, 31}));
  const UsageSums previous = store_.last_sums();
  ASSERT_NE(previous, UsageSums{});

  RawDatabase(store_.path()).Exec("DROP TABLE usage;");
  EXPECT_FALSE(store_.SumUsage({2024, 1, 1}, {2024, 12, 31}));
  EXPECT_EQ(store_.last_sums(), previous);
  EXPECT_FALSE(store_.RecordUsage(1, 1, 1, 1));
}

TEST_F(UsageRangeTest, ClosedStoreFailsAndKeepsThePreviousSums) {
  ASSERT_TRUE(store_.SumUsage({2024, 3, 15}, {2024, 3, 15}));
  store_.CloseUsageStore();
  EXPECT_FALSE(store_.SumUsage({2024, 1, 1}, {2024, 12, 31}));
  EXPECT_EQ(store_.last_sums(), (UsageSums{4, 2, 4, 40}));
  EXPECT_FALSE(store_.RecordUsage(1, 1, 1, 1));
  store_.CloseUsageStore();  // a second close is harmless
}

TEST_F(UsageStoreTest, RowsSurviveReopeningAndADeletedFileStartsEmpty) {
  const CalendarDate before = LocalToday();
  {
    UsageStore first(data_);
    ASSERT_TRUE(first.RecordUsage(1, 2, 3, 4));
  }
  UsageStore second(data_);
  ASSERT_TRUE(second.RecordUsage(1, 2, 3, 4));
  const CalendarDate after = LocalToday();
  ASSERT_TRUE(second.SumUsage(before, after));
  EXPECT_EQ(second.last_sums(), (UsageSums{2, 4, 6, 8}));
  second.CloseUsageStore();

  ASSERT_TRUE(fs::remove(data_ + "/Kavlen/usage.db"));
  UsageStore third(data_);
  ASSERT_TRUE(third.opened());
  ASSERT_TRUE(third.SumUsage(before, after));
  EXPECT_EQ(third.last_sums(), UsageSums{});
  EXPECT_TRUE(third.RecordUsage(1, 2, 3, 4));
}

TEST_F(UsageStoreTest, RecordingWhileTheHistoryIsSummedOnAnotherThread) {
  UsageStore store(data_);
  ASSERT_TRUE(store.opened());
  constexpr int kRuns = 200;
  const CalendarDate from = OneMonthBack(LocalToday());
  const CalendarDate to = {9999, 12, 31};

  std::thread recorder([&] {
    for (int i = 0; i < kRuns; ++i) EXPECT_TRUE(store.RecordUsage(1.0, 2.0, 1, 2));
  });
  // Every sum seen while the rows arrive is the sum of some whole number of rows.
  std::uint64_t seen = 0;
  for (int i = 0; i < kRuns && seen < kRuns; ++i) {
    ASSERT_TRUE(store.SumUsage(from, to));
    const UsageSums sums = store.last_sums();
    ASSERT_GE(sums.packets_received, seen);
    seen = sums.packets_received;
    EXPECT_EQ(sums.packets_sent, 2 * seen);
    EXPECT_DOUBLE_EQ(sums.megabytes_received, static_cast<double>(seen));
    EXPECT_DOUBLE_EQ(sums.megabytes_sent, 2.0 * static_cast<double>(seen));
  }
  recorder.join();
  ASSERT_TRUE(store.SumUsage(from, to));
  EXPECT_EQ(store.last_sums(), (UsageSums{kRuns, 2.0 * kRuns, kRuns, 2 * kRuns}));
}

TEST_F(UsageStoreTest, RunIsRecordedWithTrafficFromThePhoneAsReceived) {
  ResetProcessState();
  CountReceived(1048576);  // 1 MB from the phone, in two packets
  CountReceived(1048576);
  CountSent(524288);  // 0.5 MB to the phone, in one packet
  UsageStore store(data_);
  const CalendarDate before = LocalToday();
  ASSERT_TRUE(RecordRunUsage(store));
  const CalendarDate after = LocalToday();
  ResetProcessState();

  ASSERT_TRUE(store.SumUsage(before, after));
  EXPECT_EQ(store.last_sums(), (UsageSums{2.0, 0.5, 2, 1}));
}

TEST_F(UsageStoreTest, ProcessStoreIsPublishedUntilItIsDestroyed) {
  ScopedEnv xdg("XDG_DATA_HOME", data_);
  ASSERT_EQ(TheUsageStore(), nullptr);
  {
    ProcessUsageStore process;
    ASSERT_EQ(TheUsageStore(), &process.store());
    EXPECT_TRUE(process.store().opened());
    EXPECT_EQ(process.store().path(), data_ + "/Kavlen/usage.db");
  }
  EXPECT_EQ(TheUsageStore(), nullptr);
}

}  // namespace
}  // namespace kavlen
