/*
 * Checks the usage history from its date arithmetic up to its command line. The first tests take
 * plain functions: one month back, parsing and formatting of dates, and formatting of summed
 * totals. The fixture tests then put four dated rows into a UsageStore in a temporary folder and
 * read them back through HistoryDialog, which sums a range of days, and RunHistoryCommand, which
 * prints such a range as a report. Today is passed in as 2024-03-31, so no result depends on the
 * clock. The rows lie on both sides of midnight at each end of the default range, so a range wrong
 * by a day changes the sums.
 */
#include "app/history.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/history_command.h"
#include "tests/app/support/usage_db.h"

namespace kavlen {
namespace {

// The start is the same day number one month earlier, cut to that month's last day when the number
// is too high: March 31, 2024 would be February 31 and becomes February 29. A result that rolled
// over into early March would fail here.
TEST(CalendarDateTest, OneMonthBackClampsToTheEarlierMonthsLength) {
  struct Case {
    CalendarDate today, start;
  };
  const Case cases[] = {
      {{2024, 3, 31}, {2024, 2, 29}},   // leap year: divisible by 4
      {{2023, 3, 31}, {2023, 2, 28}},   // common year
      {{2000, 3, 31}, {2000, 2, 29}},   // divisible by 400: leap
      {{1900, 3, 31}, {1900, 2, 28}},   // divisible by 100 only: common
      {{2100, 3, 29}, {2100, 2, 28}},   // clamped even one day past the end
      {{2024, 3, 29}, {2024, 2, 29}},   // fits exactly
      {{2024, 1, 15}, {2023, 12, 15}},  // January goes back to December of the year before
      {{2024, 1, 31}, {2023, 12, 31}},  {{2024, 5, 31}, {2024, 4, 30}},
      {{2024, 12, 31}, {2024, 11, 30}}, {{2024, 8, 31}, {2024, 7, 31}},
      {{2024, 3, 15}, {2024, 2, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatDate(c.today));
    EXPECT_EQ(OneMonthBack(c.today), c.start);
  }
}

// The form is exactly ten characters: four digits, '-', two digits, '-', two digits. The refused
// rows include some that a lenient number parser would let through, such as "+024-01-01", which
// has the right length but a sign in place of a digit.
TEST(CalendarDateTest, ParsesOnlyRealDatesInTheFixedForm) {
  struct Case {
    const char* text;
    std::optional<CalendarDate> date;
  };
  const Case cases[] = {
      {"2024-02-29", CalendarDate{2024, 2, 29}},
      {"0001-01-01", CalendarDate{1, 1, 1}},
      {"9999-12-31", CalendarDate{9999, 12, 31}},
      {"2023-02-29", std::nullopt},  // not a leap year
      {"1900-02-29", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"24-01-01", std::nullopt},
      {"2024/01/01", std::nullopt},
      {"2024-01-01 ", std::nullopt},
      {"+024-01-01", std::nullopt},
      {"2024-0a-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDate(c.text), c.date);
    // A date that parses must format back to the same text, leading zeros included: {1, 1, 1}
    // gives "0001-01-01". Refused rows hold no date to dereference.
    if (c.date) {
      EXPECT_EQ(FormatDate(*c.date), c.text);
    }
  }
}

// The two structs list their values in opposite orders: the sums begin with megabytes received and
// end with packets sent, the text the other way round. So {2.5, 0.0625, 7, 9} reads 9, 7, 0.062,
// 2.500. 0.0625 is exact in binary and lies halfway between 0.062 and 0.063; the tie goes to the
// even digit.
TEST(HistoryFormatTest, TotalsShowUnsignedPacketsAndThreeDecimals) {
  struct Case {
    UsageSums sums;
    HistoryTotalsText text;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {"0", "0", "0.000", "0.000"}},
      {{2.5, 0.0625, 7, 9}, {"9", "7", "0.062", "2.500"}},
      {{1234.56789, 0.0004, 4294967295u, 1}, {"1", "4294967295", "0.000", "1234.568"}},
      // Totals past what one run's 32-bit counter holds, and megabyte sums too wide for a
      // small fixed buffer, come out whole.
      {{1e12, 123456789012.0, 6000000000u, 4294967296u},
       {"4294967296", "6000000000", "123456789012.000", "1000000000000.000"}},
  };
  for (const Case& c : cases) {
    const HistoryTotalsText text = FormatTotals(c.sums);
    EXPECT_EQ(text.packets_sent, c.text.packets_sent);
    EXPECT_EQ(text.packets_received, c.text.packets_received);
    EXPECT_EQ(text.data_sent, c.text.data_sent);
    EXPECT_EQ(text.data_received, c.text.data_received);
  }
}

// A store with runs on a few days of early 2024, dated by the test.
class HistoryDialogTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes the framework skip the test body, so no test goes on with a
  // store that did not open.
  void SetUp() override {
    ASSERT_TRUE(store_.opened());
    // February 29 to March 31 takes the second and third rows: 40 + 60 = 100 packets sent, 30 + 50
    // = 80 received, 0.5 + 1.0 = 1.5 MB sent and 2.0 + 4.0 = 6.0 MB received. The first row is one
    // second too early for that range, the fourth one second too late.
    RawDatabase(store_.path())
        .Exec(
            "INSERT INTO usage (u_mb_in, u_mb_out, u_packets_in, u_packets_out, u_date) VALUES "
            "(1.5, 0.25, 10, 20, '2024-02-28 23:59:59'),"
            "(2.0, 0.5, 30, 40, '2024-02-29 00:00:00'),"
            "(4.0, 1.0, 50, 60, '2024-03-31 23:59:59'),"
            "(8.0, 2.0, 70, 80, '2024-04-01 00:00:00');");
  }
  // Looks a total up by its control, so the tests also check which control gets which figure.
  // ADD_FAILURE does not leave the function, hence the empty string returned after it.
  std::string Shown(const HistoryDialog& dialog, ControlId id) {
    for (const auto& [control, text] : dialog.TotalsControls())
      if (control == id) return text;
    ADD_FAILURE() << "control " << id << " not shown";
    return {};
  }

  // Must stay declared before store_: members are built in this order and store_ needs the
  // folder's path. Destruction runs in reverse, so the store goes before its folder.
  TempFolder temp_;
  UsageStore store_{temp_.path()};
};

TEST_F(HistoryDialogTest, OpensOnTheMonthBeforeTodayWithItsTotals) {
  // The constructor already runs the query: the totals are there before a date is selected.
  HistoryDialog dialog(store_, {2024, 3, 31});
  EXPECT_EQ(dialog.start(), (CalendarDate{2024, 2, 29}));
  EXPECT_EQ(dialog.end(), (CalendarDate{2024, 3, 31}));
  EXPECT_EQ(Shown(dialog, kControlHistoryPacketsSent), "100");
  EXPECT_EQ(Shown(dialog, kControlHistoryPacketsReceived), "80");
  EXPECT_EQ(Shown(dialog, kControlHistoryDataSent), "1.500");
  EXPECT_EQ(Shown(dialog, kControlHistoryDataReceived), "6.000");
}

TEST_F(HistoryDialogTest, CalendarSelectionChangesTheRangeAndTheTotals) {
  HistoryDialog dialog(store_, {2024, 3, 31});

  // The end day counts in full. Moving it to April 1 brings in the fourth row, and packets sent go
  // from 100 to 180.
  EXPECT_TRUE(dialog.SelectDate(kControlEndCalendar, {2024, 4, 1}));
  EXPECT_EQ(dialog.end(), (CalendarDate{2024, 4, 1}));
  EXPECT_EQ(dialog.totals().packets_sent, "180");

  // Now all four rows count: 10 + 30 + 50 + 70 = 160 packets and 1.5 + 2 + 4 + 8 = 15.5 MB
  // received.
  EXPECT_TRUE(dialog.SelectDate(kControlStartCalendar, {2024, 2, 28}));
  EXPECT_EQ(dialog.start(), (CalendarDate{2024, 2, 28}));
  EXPECT_EQ(dialog.totals().packets_received, "160");
  EXPECT_EQ(dialog.totals().data_received, "15.500");

  // Nothing in range: zeros, not the previous totals.
  EXPECT_TRUE(dialog.SelectDate(kControlStartCalendar, {2024, 3, 1}));
  // Ending on March 30 leaves out the row of March 31, and the start on March 1 has already
  // dropped the February ones.
  EXPECT_TRUE(dialog.SelectDate(kControlEndCalendar, {2024, 3, 30}));
  const HistoryTotalsText& zero = dialog.totals();
  EXPECT_EQ(zero.packets_sent, "0");
  EXPECT_EQ(zero.packets_received, "0");
  EXPECT_EQ(zero.data_sent, "0.000");
  EXPECT_EQ(zero.data_received, "0.000");

  // Other controls are not calendars.
  EXPECT_FALSE(dialog.SelectDate(kControlHistoryPacketsSent, {2024, 1, 1}));
  EXPECT_EQ(dialog.start(), (CalendarDate{2024, 3, 1}));
}

TEST_F(HistoryDialogTest, FailedQueryKeepsThePreviousTotals) {
  HistoryDialog dialog(store_, {2024, 3, 31});
  RawDatabase(store_.path()).Exec("DROP TABLE usage;");
  // SelectDate returns true although the query behind it fails: the result tells that the control
  // is a calendar and its date was taken, not that the totals are fresh. The range shown is then
  // the new one, the totals still those of the old.
  EXPECT_TRUE(dialog.SelectDate(kControlStartCalendar, {2024, 1, 1}));
  EXPECT_EQ(dialog.start(), (CalendarDate{2024, 1, 1}));
  EXPECT_EQ(dialog.totals().packets_sent, "100");
  EXPECT_EQ(dialog.totals().data_received, "6.000");
}

TEST_F(HistoryDialogTest, StoreThatDidNotOpenShowsZeros) {
  // The braces matter: with std::string() in their place this line would declare a function
  // instead of an object.
  UsageStore closed(std::string{});
  HistoryDialog dialog(closed, {2024, 3, 31});
  EXPECT_EQ(dialog.totals().packets_sent, "0");
  EXPECT_EQ(dialog.totals().data_received, "0.000");
}

TEST_F(HistoryDialogTest, OkAndCloseEndTheDialogWithZero) {
  HistoryDialog dialog(store_, {2024, 3, 31});
  EXPECT_EQ(dialog.Command(kButtonHistoryOk), 0);
  // An empty optional means the dialog stays open. The end result 0 is a value too, so a caller
  // has to test for presence, not for non-zero.
  EXPECT_EQ(dialog.Command(kControlStartCalendar), std::nullopt);
  EXPECT_EQ(dialog.Close(), 0);
}

// Inherits the store and its four rows, so the figures in the reports are the same sums as in the
// dialog tests.
class HistoryCommandTest : public HistoryDialogTest {
 protected:
  int Run(const std::vector<std::string>& args, UsageStore& store) {
    // The streams are shared by all runs of a test; emptying them first lets each check see the
    // last run's output alone.
    out_.str("");
    err_.str("");
    return RunHistoryCommand(args, store, {2024, 3, 31}, out_, err_);
  }
  int Run(const std::vector<std::string>& args) { return Run(args, store_); }
  static std::string Report(const char* start, const char* end, const char* packets_sent,
                            const char* packets_received, const char* data_sent,
                            const char* data_received) {
    // The leading std::string turns the whole chain into string concatenation; two plain character
    // pointers cannot be added.
    return std::string("Kavlen - History\n") + "Start Date: " + start + "\n" + "End Date: " + end +
           "\n" + "Packets Sent: " + packets_sent + "\n" + "Packets Received: " + packets_received +
           "\n" + "Data Sent (MB): " + data_sent + "\n" + "Data Received (MB): " + data_received +
           "\n";
  }
  std::ostringstream out_, err_;
};

// An option's value may be the next argument or follow '='. With just "--to 2024-03-28" the start
// becomes February 28, which takes the first two rows: 20 + 40 = 60 packets sent. A start after
// the end is no error and reports zeros.
TEST_F(HistoryCommandTest, PrintsTheTotalsOfTheChosenRange) {
  struct Case {
    std::vector<std::string> args;
    std::string report;
  };
  const Case cases[] = {
      {{}, Report("2024-02-29", "2024-03-31", "100", "80", "1.500", "6.000")},
      {{"--from", "2024-02-28", "--to", "2024-04-01"},
       Report("2024-02-28", "2024-04-01", "200", "160", "3.750", "15.500")},
      {{"--from=2024-04-01", "--to=2024-04-01"},
       Report("2024-04-01", "2024-04-01", "80", "70", "2.000", "8.000")},
      // With only the end given, the range is the month before it.
      {{"--to", "2024-03-28"}, Report("2024-02-28", "2024-03-28", "60", "40", "0.750", "3.500")},
      {{"--from", "2025-01-01"}, Report("2025-01-01", "2024-03-31", "0", "0", "0.000", "0.000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args), kHistoryOk);
    EXPECT_EQ(out_.str(), c.report);
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(HistoryCommandTest, RejectsBadCommandLinesWithoutQuerying) {
  struct Case {
    std::vector<std::string> args;
    // A part of the message that must appear. "--from=" gives an empty date, quoted as bad, while
    // "--from" at the end of the line gives a missing one.
    const char* says;
  };
  const Case cases[] = {
      {{"--from", "2024-02-30"}, "start date \"2024-02-30\""},
      {{"--to", "2024-13-01"}, "end date \"2024-13-01\""},
      {{"--to=31.03.2024"}, "end date \"31.03.2024\""},
      {{"--from="}, "start date \"\""},
      {{"--from"}, "start date is missing"},
      {{"--from", "2024-01-01", "--to"}, "end date is missing"},
      {{"--since", "2024-01-01"}, "unknown argument \"--since\""},
      {{"2024-01-01"}, "unknown argument \"2024-01-01\""},
  };
  UsageStore closed(std::string{});  // bad arguments are reported even without a store
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args, closed), kHistoryUsage);
    EXPECT_NE(err_.str().find(c.says), std::string::npos) << err_.str();
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(HistoryCommandTest, ReportsAStoreThatIsNotThere) {
  UsageStore closed(std::string{});
  EXPECT_EQ(Run({}, closed), kHistoryUnavailable);
  EXPECT_EQ(err_.str(), "Failed to initialize history information\n");
  EXPECT_EQ(out_.str(), "");

  // A store that opened but can no longer be read does not pass old totals off as current.
  ASSERT_EQ(Run({}), kHistoryOk);
  RawDatabase(store_.path()).Exec("DROP TABLE usage;");
  // Unlike the dialog, which keeps its earlier totals when a query fails, the command returns an
  // error and prints no report.
  EXPECT_EQ(Run({}), kHistoryUnavailable);
  EXPECT_NE(err_.str().find("could not be read"), std::string::npos) << err_.str();
  EXPECT_EQ(out_.str(), "");
}

TEST_F(HistoryCommandTest, HelpPrintsUsage) {
  // Help that was asked for is a success and goes to the normal output, where the usage errors
  // above leave nothing.
  EXPECT_EQ(Run({"--help"}), kHistoryOk);
  EXPECT_NE(out_.str().find("--from YYYY-MM-DD"), std::string::npos);
}

}  // namespace
}  // namespace kavlen
