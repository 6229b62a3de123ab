// The History dialog (resource 119) without its drawing: what it shows, which dates it
// sums, and how it answers the user. Each front-end draws two calendars, four totals and an
// OK button from this model and passes the user's actions back to it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/calendar_date.h"
#include "app/usage_store.h"
#include "process/ui.h"

namespace kavlen {

inline constexpr ControlId kControlStartCalendar = 1043;
inline constexpr ControlId kControlEndCalendar = 1044;
inline constexpr ControlId kControlHistoryPacketsSent = 1029;
inline constexpr ControlId kControlHistoryPacketsReceived = 1028;
inline constexpr ControlId kControlHistoryDataSent = 1031;
inline constexpr ControlId kControlHistoryDataReceived = 1030;
inline constexpr ControlId kButtonHistoryOk = 1001;

inline constexpr const char* kHistoryCaption = "Kavlen - History";
inline constexpr const char* kHistoryDatesGroup = "Start and End Dates";
inline constexpr const char* kHistoryTotalsGroup = "Total Kavlen Data Usage";
inline constexpr const char* kHistoryStartLabel = "Start Date:";
inline constexpr const char* kHistoryEndLabel = "End Date:";
inline constexpr const char* kHistoryPacketsSentLabel = "Packets Sent:";
inline constexpr const char* kHistoryPacketsReceivedLabel = "Packets Received:";
inline constexpr const char* kHistoryDataSentLabel = "Data Sent (MB):";
inline constexpr const char* kHistoryDataReceivedLabel = "Data Received (MB):";
inline constexpr const char* kHistoryOkButton = "&OK";

// The four totals as the dialog shows them: packets as unsigned numbers, megabytes with
// three decimals.
struct HistoryTotalsText {
  std::string packets_sent;
  std::string packets_received;
  std::string data_sent;
  std::string data_received;
};
HistoryTotalsText FormatTotals(const UsageSums& sums);
// Megabytes as "%0.3lf" writes them, at whatever length the value needs.
std::string FormatMegabytes(double megabytes);

class HistoryDialog {
 public:
  // Initialisation: the start date is `today` one month back, the end date `today`, and the
  // totals of that range are shown. `store` may be one that did not open: the totals then
  // stay at zero.
  HistoryDialog(UsageStore& store, const CalendarDate& today);

  const CalendarDate& start() const { return start_; }
  const CalendarDate& end() const { return end_; }
  const HistoryTotalsText& totals() const { return totals_; }
  // The four totals with the controls that show them: 1029, 1028, 1031, 1030.
  std::vector<std::pair<ControlId, std::string>> TotalsControls() const;

  // A calendar's selection changed: `calendar` is 1043 (start) or 1044 (end). The new range's
  // totals are shown; when the query fails the previous ones stay. False, and nothing
  // changes, for any other control.
  bool SelectDate(ControlId calendar, const CalendarDate& date);

  // A command from `control`: OK ends the dialog with 0; other controls do not end it.
  std::optional<int> Command(ControlId control) const;
  // The dialog was closed: it ends with 0.
  int Close() const { return 0; }

 private:
  void ShowTotals();

  UsageStore& store_;
  CalendarDate start_;
  CalendarDate end_;
  HistoryTotalsText totals_;
};

}  // namespace kavlen
