#include "app/history.h"

#include <cstdio>

namespace kavlen {

std::string FormatMegabytes(double megabytes) {
  // "%0.3lf" of any double fits: at most 309 integer digits, a sign, a point and three
  // decimals. A buffer of that size is never cut short nor written past.
  char text[320];
  int length = std::snprintf(text, sizeof text, "%0.3lf", megabytes);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof text) return {};
  return std::string(text, static_cast<std::size_t>(length));
}

HistoryTotalsText FormatTotals(const UsageSums& sums) {
  return {std::to_string(sums.packets_sent), std::to_string(sums.packets_received),
          FormatMegabytes(sums.megabytes_sent), FormatMegabytes(sums.megabytes_received)};
}

HistoryDialog::HistoryDialog(UsageStore& store, const CalendarDate& today)
    : store_(store), start_(OneMonthBack(today)), end_(today) {
  ShowTotals();
}

std::vector<std::pair<ControlId, std::string>> HistoryDialog::TotalsControls() const {
  return {{kControlHistoryPacketsSent, totals_.packets_sent},
          {kControlHistoryPacketsReceived, totals_.packets_received},
          {kControlHistoryDataSent, totals_.data_sent},
          {kControlHistoryDataReceived, totals_.data_received}};
}

bool HistoryDialog::SelectDate(ControlId calendar, const CalendarDate& date) {
  if (calendar == kControlStartCalendar)
    start_ = date;
  else if (calendar == kControlEndCalendar)
    end_ = date;
  else
    return false;
  ShowTotals();
  return true;
}

std::optional<int> HistoryDialog::Command(ControlId control) const {
  if (control == kButtonHistoryOk) return 0;
  return std::nullopt;
}

void HistoryDialog::ShowTotals() {
  // A failed query leaves the store's previous sums in place, and the dialog shows those.
  store_.SumUsage(start_, end_);
  totals_ = FormatTotals(store_.last_sums());
}

}  // namespace kavlen
