/*
 * Ties each resource a test borrows to an object's lifetime: constructors acquire it, destructors
 * give it back. A folder or database error is added to the current test as a non-fatal failure, so
 * the test carries on.
 */
#include "tests/app/support/usage_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

namespace kavlen {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kavlen-usage-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, hence the writable buffer, and path_ is taken
  // only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a temporary folder";
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = getenv(name);
  // Tells a variable that was unset from one set to empty; the destructor removes the first and
  // restores the second.
  had_value_ = old != nullptr;
  if (old) old_value_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_value_)
    setenv(name_.c_str(), old_value_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

RawDatabase::RawDatabase(const std::string& path) {
  // Without SQLITE_OPEN_CREATE a missing file is a failure, not a new empty database.
  if (sqlite3_open_v2(path.c_str(), &database_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(database_);
}

RawDatabase::~RawDatabase() {
  sqlite3_close(database_);
}

void RawDatabase::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(database_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
    ADD_FAILURE() << sql << ": " << (message ? message : "failed");
  sqlite3_free(message);
}

std::vector<std::vector<std::string>> RawDatabase::Rows(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(database_);
    return rows;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      // Copied at once, because SQLite's pointer does not survive the next step.
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return rows;
}

}  // namespace kavlen
