/*
 * Works on whole calendar days: checks them, steps a month back, reads today's date and converts
 * to and from text. DaysInMonth is the base the rest leans on, since validity, month-end clamping
 * and therefore parsing take their limits from it.
 */
#include "app/calendar_date.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace kavlen {

// 2000 is divisible by 400 and is a leap year; 1900 is divisible by 100 only and is not.
bool IsLeapYear(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // This must come before the table lookup, where month 0 would read index -1. IsValidDate relies
  // on the 0 as well: no day from 1 up fits in it, so a bad month fails there without its own
  // test.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

bool IsValidDate(const CalendarDate& date) {
  return date.year >= 1 && date.year <= 9999 && date.day >= 1 &&
         date.day <= DaysInMonth(date.year, date.month);
}

CalendarDate OneMonthBack(const CalendarDate& date) {
  CalendarDate back = date;
  if (back.month == 1) {
    back.month = 12;
    back.year -= 1;
  } else {
    back.month -= 1;
  }
  // Measured after the month and year have moved, so the limit is the earlier month's: 2024-03-31
  // becomes month 2 with 29 days, giving 2024-02-29.
  int last = DaysInMonth(back.year, back.month);
  if (back.day > last) back.day = last;
  return back;
}

CalendarDate LocalToday() {
  // std::localtime hands out one shared buffer; the lock keeps two callers of this function
  // from reading each other's result.
  static std::mutex lock;
  std::time_t now = std::time(nullptr);
  std::lock_guard<std::mutex> hold(lock);
  const std::tm* local = std::localtime(&now);
  if (!local) return {1970, 1, 1};
  return {local->tm_year + 1900, local->tm_mon + 1, local->tm_mday};
}

std::optional<CalendarDate> ParseDate(std::string_view text) {
  // The length test comes first because it keeps these two indexes and the fixed offsets read
  // below inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t from, std::size_t count) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      // Digits only, so signs and spaces are refused.
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4);
  auto month = number(5, 2);
  auto day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  CalendarDate date{*year, *month, *day};
  if (!IsValidDate(date)) return std::nullopt;
  return date;
}

std::string FormatDate(const CalendarDate& date) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
  return text;
}

}  // namespace kavlen
