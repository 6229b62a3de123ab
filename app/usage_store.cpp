#include "app/usage_store.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/platform.h"
#include "base/sqlite_handle.h"
#include "process/state.h"

namespace kavlen {
namespace {

// The table, the row of one run and the sum over a range of days. Existing usage.db files
// were written with these very texts: keep them word for word.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS usage (u_id INTEGER PRIMARY KEY, u_mb_in REAL, u_mb_out REAL, "
    "u_packets_in INTEGER, u_packets_out INTEGER, u_date DATE);";
constexpr const char* kInsertRun =
    "INSERT INTO usage (u_mb_in, u_mb_out, u_packets_in, u_packets_out, u_date) values (?, ?, "
    "?, ?, DATETIME('NOW', 'localtime'));";
constexpr const char* kSumRange =
    "SELECT SUM(u_mb_in), SUM(u_mb_out), SUM(u_packets_in), SUM(u_packets_out) FROM usage "
    "WHERE u_date >= ? AND u_date <= ?;";

constexpr const char* kFolderName = "Kavlen";
constexpr const char* kFileName = "usage.db";

using Statement = SqliteStatement;

Statement Prepare(sqlite3* database, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return Statement(statement);
}

// A bound in the text form u_date holds ("2024-03-01 00:00:00"), so that text comparison
// orders it among the stored dates.
std::string DateBound(const CalendarDate& date, const char* time_of_day) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %s", date.year, date.month, date.day,
                time_of_day);
  return text;
}

// A data folder that does not exist yet (a fresh account has no per-user data folder until
// some program writes there) is created with its missing parents. Every step may fail; only
// whether `folder` exists at the end counts.
void MakeFolderWithParents(const std::string& folder) {
  const char separator = PathSeparator();
  for (std::size_t at = folder.find(separator, 1); at != std::string::npos;
       at = folder.find(separator, at + 1)) {
    MakeFolder(folder.substr(0, at));
  }
  MakeFolder(folder);
}

std::atomic<UsageStore*> process_store{nullptr};

void CloseProcessUsageStore() {
  if (UsageStore* store = process_store.load()) store->CloseUsageStore();
}

}  // namespace

void UsageStore::DatabaseCloser::operator()(sqlite3* database) const {
  sqlite3_close(database);
}

UsageStore::UsageStore() {
  OpenUsageStore(UserDataFolder());
}

UsageStore::UsageStore(const std::string& data_folder) {
  OpenUsageStore(data_folder);
}

UsageStore::~UsageStore() {
  CloseUsageStore();
}

void UsageStore::OpenUsageStore(const std::string& data_folder) {
  last_sums_ = {};
  opened_ = false;
  if (data_folder.empty()) return;
  // Both threads that meet on the connection rely on SQLite serializing them; a library
  // built without thread support cannot.
  if (!sqlite3_threadsafe()) return;

  const std::string folder = data_folder + PathSeparator() + kFolderName;
  path_ = folder + PathSeparator() + kFileName;
  if (!MakeFolder(folder)) {
    MakeFolderWithParents(data_folder);
    if (!MakeFolder(folder)) return;
  }

  sqlite3* database = nullptr;
  int result =
      sqlite3_open_v2(path_.c_str(), &database,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  std::unique_ptr<sqlite3, DatabaseCloser> connection(database);
  if (!connection || result != SQLITE_OK) return;

  char* message = nullptr;
  result = sqlite3_exec(connection.get(), kCreateTable, nullptr, nullptr, &message);
  sqlite3_free(message);
  std::lock_guard<std::mutex> hold(lock_);
  database_ = std::move(connection);
  opened_ = result == SQLITE_OK;
}

void UsageStore::CloseUsageStore() {
  std::lock_guard<std::mutex> hold(lock_);
  database_.reset();
}

bool UsageStore::RecordUsage(double megabytes_in, double megabytes_out, std::uint32_t packets_in,
                             std::uint32_t packets_out) {
  if (!opened_) return false;
  std::lock_guard<std::mutex> hold(lock_);
  if (!database_) return false;
  Statement insert = Prepare(database_.get(), kInsertRun);
  if (!insert) return false;
  sqlite3_bind_double(insert.get(), 1, megabytes_in);
  sqlite3_bind_double(insert.get(), 2, megabytes_out);
  // The counters are unsigned 32-bit; bound as 64-bit they are stored as counted, where a
  // signed 32-bit bind would store a run of more than 2^31 packets as a negative count.
  sqlite3_bind_int64(insert.get(), 3, packets_in);
  sqlite3_bind_int64(insert.get(), 4, packets_out);
  return sqlite3_step(insert.get()) == SQLITE_DONE;
}

bool UsageStore::SumUsage(const CalendarDate& start, const CalendarDate& end) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!database_) return false;
  Statement sum = Prepare(database_.get(), kSumRange);
  if (!sum) return false;
  const std::string from = DateBound(start, "00:00:00");
  const std::string to = DateBound(end, "23:59:59");
  sqlite3_bind_text(sum.get(), 1, from.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(sum.get(), 2, to.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(sum.get()) != SQLITE_ROW) return false;
  // With no run in the range every sum is null, which reads as zero.
  last_sums_.megabytes_received = sqlite3_column_double(sum.get(), 0);
  last_sums_.megabytes_sent = sqlite3_column_double(sum.get(), 1);
  last_sums_.packets_received = static_cast<std::uint64_t>(sqlite3_column_int64(sum.get(), 2));
  last_sums_.packets_sent = static_cast<std::uint64_t>(sqlite3_column_int64(sum.get(), 3));
  return true;
}

UsageSums UsageStore::last_sums() const {
  std::lock_guard<std::mutex> hold(lock_);
  return last_sums_;
}

bool RecordRunUsage(UsageStore& store) {
  return store.RecordUsage(static_cast<double>(BytesReceived.load()) * kBytesToMegabytes,
                           static_cast<double>(BytesSent.load()) * kBytesToMegabytes,
                           PacketsReceived.load(), PacketsSent.load());
}

ProcessUsageStore::ProcessUsageStore() {
  process_store = &store_;
  std::atexit(CloseProcessUsageStore);
}

ProcessUsageStore::~ProcessUsageStore() {
  UsageStore* self = &store_;
  process_store.compare_exchange_strong(self, nullptr);
}

UsageStore* TheUsageStore() {
  return process_store.load();
}

}  // namespace kavlen
