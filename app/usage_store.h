// The usage history: one row per run with the traffic that run carried, kept in the per-user
// database usage.db and summed over whole days for the History dialog and the history command.
//
// The database lives in the "Kavlen" folder of the user's data folder. One connection serves
// the whole process. Shutdown records on the main thread while the History dialog may be
// summing on the UI thread, so the connection runs in SQLite's serialized mode, and each
// operation also holds the store's own lock so that closing at exit cannot pull the
// connection away from a query in flight.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/calendar_date.h"

struct sqlite3;

namespace kavlen {

// Totals over a range of runs. "Received" is traffic from the phone to the computer (the
// u_*_in columns), "sent" the other way (u_*_out).
struct UsageSums {
  double megabytes_received = 0;
  double megabytes_sent = 0;
  // Wider than one run's 32-bit counters: a long range can add up to more than 2^32 packets.
  std::uint64_t packets_received = 0;
  std::uint64_t packets_sent = 0;

  friend bool operator==(const UsageSums&, const UsageSums&) = default;
};

class UsageStore {
 public:
  // OpenUsageStore. Opens, and creates when missing, usage.db in the "Kavlen" folder of the
  // user's data folder; `data_folder` stands in for that folder (tests). Never fails loudly:
  // success shows only in opened().
  UsageStore();
  explicit UsageStore(const std::string& data_folder);
  ~UsageStore();
  UsageStore(const UsageStore&) = delete;
  UsageStore& operator=(const UsageStore&) = delete;

  // Closes the connection if there is one. Later records and sums fail.
  void CloseUsageStore();

  // True only when the database opened and its table exists. Start-up refuses to run without.
  bool opened() const { return opened_; }
  // Where usage.db is, or empty when the data folder could not be found.
  const std::string& path() const { return path_; }

  // Adds one run's row, dated with the local date and time now. True when the row was written.
  bool RecordUsage(double megabytes_in, double megabytes_out, std::uint32_t packets_in,
                   std::uint32_t packets_out);

  // Sums the runs that ended from 00:00:00 on `start` to 23:59:59 on `end`, both days
  // included. True when the query ran; last_sums() then holds its result. When it fails,
  // last_sums() keeps the previous result (zeros before the first).
  bool SumUsage(const CalendarDate& start, const CalendarDate& end);
  UsageSums last_sums() const;

 private:
  void OpenUsageStore(const std::string& data_folder);

  struct DatabaseCloser {
    void operator()(sqlite3* database) const;
  };

  mutable std::mutex lock_;
  std::unique_ptr<sqlite3, DatabaseCloser> database_;  // guarded by lock_
  UsageSums last_sums_;                                // guarded by lock_
  bool opened_ = false;                                // set once, by the constructor
  std::string path_;
};

// Records the run that is ending: megabytes and packets received from the phone, then those
// sent to it, taken from the process-wide counters. True when the row was written.
bool RecordRunUsage(UsageStore& store);

// The program's one usage store: opened during static initialisation, before the entry point
// runs, and closed at exit. The program's main file holds the only instance, at namespace
// scope:
//     static kavlen::ProcessUsageStore process_usage_store;
class ProcessUsageStore {
 public:
  ProcessUsageStore();
  ~ProcessUsageStore();
  ProcessUsageStore(const ProcessUsageStore&) = delete;
  ProcessUsageStore& operator=(const ProcessUsageStore&) = delete;

  UsageStore& store() { return store_; }

 private:
  UsageStore store_;
};

// The store a ProcessUsageStore published, or null in a program without one.
UsageStore* TheUsageStore();

}  // namespace kavlen
