// `history`: the History dialog's totals on the terminal, for a range of whole days.
//
//   history [--from YYYY-MM-DD] [--to YYYY-MM-DD]
//
// The range ends today unless --to says otherwise, and starts one month before its end day
// unless --from says otherwise (opened today, that is the dialog's own range).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/calendar_date.h"
#include "app/usage_store.h"

namespace kavlen {

// Exit codes: 0 totals printed; 1 the usage history could not be opened or read; 2 the
// command line was wrong (a bad date, an unknown option, a missing value).
inline constexpr int kHistoryOk = 0;
inline constexpr int kHistoryUnavailable = 1;
inline constexpr int kHistoryUsage = 2;

// `args` are the words after "history". Uses the program's usage store (or opens the
// user's own when the program has none) and today's local date.
int RunHistoryCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The same with the store and today's date given.
int RunHistoryCommand(const std::vector<std::string>& args, UsageStore& store,
                      const CalendarDate& today, std::ostream& out, std::ostream& err);

}  // namespace kavlen
