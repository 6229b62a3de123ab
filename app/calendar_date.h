// A calendar day (year, month, day) as the history works with it: ranges are whole days, and
// the time of day never enters a date.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavlen {

struct CalendarDate {
  int year = 0;
  int month = 0;  // 1 = January
  int day = 0;    // 1-based

  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// Leap years are divisible by 4, except those divisible by 100 but not by 400.
bool IsLeapYear(int year);
// Days in `month` of `year` (February has 29 in a leap year); 0 for a month outside 1..12.
int DaysInMonth(int year, int month);
// True for a date of the years 1 to 9999 that the calendar has.
bool IsValidDate(const CalendarDate& date);

// The same day one month earlier: January goes back to December of the year before, and a
// day the earlier month does not have becomes its last day (31 March gives 28 or 29 February).
CalendarDate OneMonthBack(const CalendarDate& date);

// Today's date on this computer's local clock.
CalendarDate LocalToday();

// "YYYY-MM-DD", exactly four, two and two digits, and a real date; nothing else is accepted.
std::optional<CalendarDate> ParseDate(std::string_view text);
// "YYYY-MM-DD".
std::string FormatDate(const CalendarDate& date);

}  // namespace kavlen
