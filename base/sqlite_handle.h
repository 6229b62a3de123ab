// SQLite's database and statement handles owned by one object, closed and finalized when it goes.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace kavlen {

struct SqliteDatabaseCloser {
  void operator()(sqlite3* database) const { sqlite3_close(database); }
};
struct SqliteStatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

using SqliteDatabase = std::unique_ptr<sqlite3, SqliteDatabaseCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

}  // namespace kavlen
