#include "app/history.h"

#include <cstdio>

namespace kavlen {

std::string FormatMegabytes(double megabytes) {
  // Sized to the value rather than to a fixed buffer, so a large total is neither cut short
  // nor written past the end.
  int length = std::snprintf(nullptr, 0, "%0.3lf", megabytes);
  if (length < 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%0.3lf", megabytes);
  text.resize(static_cast<std::size_t>(length));
  return text;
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
