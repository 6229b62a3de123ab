// Helpers for the usage history tests: a private temporary folder, an environment variable
// set for one test, and a second, plain connection to a usage database for arranging rows.
#pragma once

#include <string>
#include <vector>

struct sqlite3;

namespace kavlen {

// A new empty folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable and puts back its earlier value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_;
  std::string old_value_;
};

// A plain connection of the test's own; every failure fails the current test.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& path);
  ~RawDatabase();
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;
  void Exec(const std::string& sql);
  // Each row's columns as text ("" for null).
  std::vector<std::vector<std::string>> Rows(const std::string& sql);

 private:
  sqlite3* database_ = nullptr;
};

}  // namespace kavlen
