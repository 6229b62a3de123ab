/*
 * Runs the history report as a text command: it reads an optional date range, sums the store's
 * usage over it and prints the totals with the dialog's own labels and number format. The
 * arguments are judged in full before the store is touched, so a mistyped date is reported even
 * when the history cannot be opened. Results go to one stream and errors to the other, and the
 * return code separates success, wrong usage and unavailable history. The shorter overload only
 * supplies the store and today's date.
 */
#include "app/history_command.h"

#include <memory>
#include <optional>
#include <string_view>

#include "app/history.h"

namespace kavlen {
namespace {

constexpr const char* kUsage =
    "usage: history [--from YYYY-MM-DD] [--to YYYY-MM-DD]\n"
    "  --from  first day counted (default: one month before the last day)\n"
    "  --to    last day counted (default: today)\n";

// The text of `--name VALUE` or `--name=VALUE` at args[*i], moving *i past what it used.
// nullopt when args[*i] is not that option; an empty `value` when its value is missing.
std::optional<std::string> OptionValue(const std::vector<std::string>& args, std::size_t* i,
                                       std::string_view name, bool* missing) {
  std::string_view arg = args[*i];
  *missing = false;
  if (arg == name) {
    if (*i + 1 >= args.size()) {
      *missing = true;
      return std::string();
    }
    *i += 1;
    // The next argument is taken whatever it looks like: in "--from --to" the text "--to" becomes
    // the value, and ParseDate then refuses it.
    return args[*i];
  }
  // The longer-than-name test makes the index of the equals sign valid. "--from=" gives an empty
  // value that does not count as missing and fails later as a date.
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
    return std::string(arg.substr(name.size() + 1));
  return std::nullopt;
}

}  // namespace

int RunHistoryCommand(const std::vector<std::string>& args, UsageStore& store,
                      const CalendarDate& today, std::ostream& out, std::ostream& err) {
  std::optional<CalendarDate> from;
  std::optional<CalendarDate> to;
  // A repeated option overwrites the earlier one, so the last date given counts.
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Help is answered when the loop reaches it; a bad argument before it ends the command first.
    if (args[i] == "--help" || args[i] == "-h") {
      out << kUsage;
      return kHistoryOk;
    }
    bool missing = false;
    std::optional<CalendarDate>* target = nullptr;
    const char* which = nullptr;
    std::optional<std::string> value = OptionValue(args, &i, "--from", &missing);
    if (value) {
      target = &from;
      which = "start";
    } else if ((value = OptionValue(args, &i, "--to", &missing))) {
      target = &to;
      which = "end";
    } else {
      // Neither OptionValue call moved the index, so this still names the argument that was not
      // recognised.
      err << "history: unknown argument \"" << args[i] << "\"\n" << kUsage;
      return kHistoryUsage;
    }
    if (missing) {
      err << "history: the " << which << " date is missing after " << args[i] << "\n" << kUsage;
      return kHistoryUsage;
    }
    *target = ParseDate(*value);
    if (!*target) {
      err << "history: the " << which << " date \"" << *value
          << "\" is not a calendar date written YYYY-MM-DD\n";
      return kHistoryUsage;
    }
  }

  // The end is settled first because the default start is counted from it, not from today: "--to
  // 2024-03-31" alone starts at 2024-02-29.
  const CalendarDate end = to.value_or(today);
  const CalendarDate start = from.value_or(OneMonthBack(end));

  if (!store.opened()) {
    err << "Failed to initialize history information\n";
    return kHistoryUnavailable;
  }
  // The result is checked before last_sums is read, because a failed query leaves the previous
  // sums there and they would be printed as this range's.
  if (!store.SumUsage(start, end)) {
    err << "history: the usage history in " << store.path() << " could not be read\n";
    return kHistoryUnavailable;
  }
  const HistoryTotalsText totals = FormatTotals(store.last_sums());
  out << kHistoryCaption << "\n"
      << kHistoryStartLabel << " " << FormatDate(start) << "\n"
      << kHistoryEndLabel << " " << FormatDate(end) << "\n"
      << kHistoryPacketsSentLabel << " " << totals.packets_sent << "\n"
      << kHistoryPacketsReceivedLabel << " " << totals.packets_received << "\n"
      << kHistoryDataSentLabel << " " << totals.data_sent << "\n"
      << kHistoryDataReceivedLabel << " " << totals.data_received << "\n";
  return kHistoryOk;
}

int RunHistoryCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  UsageStore* store = TheUsageStore();
  // Owns a store opened just for this command and keeps it alive until the call below has
  // returned; it stays empty when the program already has one.
  std::unique_ptr<UsageStore> own;
  if (!store) {
    own = std::make_unique<UsageStore>();
    store = own.get();
  }
  return RunHistoryCommand(args, *store, LocalToday(), out, err);
}

}  // namespace kavlen
