/*
 * Keeps the relay's TCP connections, and the phone messages waiting for each of them, in two
 * tables of an in-memory SQLite database. Opening creates the schema and prepares one statement
 * per operation; each operation then borrows its statement through a Use, which locks it, and
 * binds, steps and reads before the Use resets it. Operations may therefore run on several
 * threads, but two calls in a row are not atomic together. While the store is closed the
 * statements are null, and operations report -1 or an empty list instead of touching the database.
 */
#include "android/relay/connection_store.h"

#include <sqlite3.h>

#include <mutex>
#include <string>

#include "base/mutex.h"
#include "base/sqlite_handle.h"
#include "process/ui.h"

namespace kavlen {

// Schema texts run in the order given, so a table stands before its indexes. Statement texts are
// picked by position, using the Statement enumerators as indexes, and their parameters are bound
// by number: a change to the order of the texts or of the question marks must be matched in the
// functions below.
const ConnectionStoreSql kConnectionStoreSql = {
    {
        "CREATE TABLE TCPConnections (DestinationAddress INTEGER, DestinationPort INTEGER, "
        "SourcePort INTEGER, SequenceNumber INTEGER, AckNumber INTEGER, State INTEGER, "
        "InitialWindow INTEGER, LastWindow INTEGER);",
        "CREATE UNIQUE INDEX TCPConnectionsIndex ON TCPConnections (DestinationAddress, "
        "DestinationPort, SourcePort);",
        "CREATE TABLE TcpBuffer (DestinationAddress INTEGER, DestinationPort INTEGER, "
        "SourcePort INTEGER, Ack INTEGER, Data BLOB);",
        "CREATE INDEX TCPBufferIndex ON TcpBuffer (DestinationAddress, DestinationPort, "
        "SourcePort);",
        // Taking the oldest message walks this index instead of sorting the key's rows.
        "CREATE INDEX TcpBufferAckIndex ON TcpBuffer (DestinationAddress, DestinationPort, "
        "SourcePort, Ack);",
    },
    {
        "Insert Into TCPConnections (DestinationAddress, DestinationPort, SourcePort, "
        "SequenceNumber, AckNumber, State, InitialWindow, LastWindow) Values(?, ?, ?, ?, ?, 0, "
        "0, 0)",
        "Select State from TCPConnections where DestinationAddress = ? and DestinationPort = ? "
        "and SourcePort = ?",
        "SELECT SequenceNumber, AckNumber, State, InitialWindow, LastWindow FROM TCPConnections "
        "WHERE DestinationAddress = ? and DestinationPort = ? and SourcePort = ?",
        "Update TCPConnections set SequenceNumber = ? where DestinationAddress = ? and "
        "DestinationPort = ? and SourcePort = ?",
        "Update TCPConnections set AckNumber = ? where DestinationAddress = ? and "
        "DestinationPort = ? and SourcePort = ?",
        "Update TCPConnections set state = ? where DestinationAddress = ? and DestinationPort = "
        "? and SourcePort = ?",
        "UPDATE TCPConnections SET InitialWindow = ? WHERE DestinationAddress = ? AND "
        "DestinationPort = ? AND SourcePort = ?",
        "UPDATE TCPConnections SET LastWindow = ? WHERE DestinationAddress = ? AND "
        "DestinationPort = ? AND SourcePort = ?",
        "INSERT INTO TcpBuffer (DestinationAddress, DestinationPort, SourcePort, Ack, Data) "
        "VALUES (?, ?, ?, ?, ?)",
        "SELECT Ack, Data FROM TcpBuffer WHERE DestinationAddress = ? AND DestinationPort = ? "
        "AND SourcePort = ? ORDER BY Ack ASC LIMIT 1",
        "DELETE FROM TcpBuffer WHERE DestinationAddress = ? AND DestinationPort = ? AND "
        "SourcePort = ? AND Ack = ?",
        "DELETE FROM TcpBuffer WHERE DestinationAddress = ? AND DestinationPort = ? AND "
        "SourcePort = ?",
        "UPDATE TCPConnections SET SequenceNumber = ?, AckNumber = ?, State = 0, "
        "InitialWindow = 0, LastWindow = 0 WHERE DestinationAddress = ? AND DestinationPort = ? "
        "AND SourcePort = ? AND State = 4",
        "DELETE FROM TCPConnections WHERE State = 4",
        "SELECT COUNT(*) FROM TcpBuffer WHERE DestinationAddress = ? AND DestinationPort = ? "
        "AND SourcePort = ?",
        "SELECT DestinationAddress, DestinationPort, SourcePort FROM TCPConnections WHERE "
        "State <> 4",
    },
};

namespace {

// Each enumerator is the index of its SQL text and of its Slot, so a new one goes at the same
// place in both lists, before kStatementCount.
enum Statement {
  kInsertConnection,
  kGetState,
  kGetConnection,
  kSetSequence,
  kSetAck,
  kSetState,
  kSetInitialWindow,
  kSetLastWindow,
  kAddBuffered,
  kSelectOldest,
  kDeleteOneBuffered,
  kDeleteAllBuffered,
  kReopenConnection,
  kDeleteClosed,
  kCountBuffered,
  kLiveConnections,
  kStatementCount,
};
// Compares the counts alone; two texts swapped with each other would still pass.
static_assert(kStatementCount == std::size(ConnectionStoreSql{}.statements),
              "one SQL text per statement");

constexpr const char* kStoreErrorText = "Could not create the connection state store";
constexpr const char* kStoreErrorCaption = "Error";

// A prepared statement has a single set of bindings and a single cursor, so two threads must not
// use one at the same time. A lock for each lets different operations overlap.
struct Slot {
  Mutex lock;
  SqliteStatement statement KAVLEN_GUARDED_BY(lock);  // null while the store is closed
};

// Lock order is lifecycle first, then a slot's lock. Ordinary operations take just their slot's
// lock and do not wait for lifecycle.
struct Store {
  Mutex lifecycle;  // open and close against each other
  SqliteDatabase db KAVLEN_GUARDED_BY(lifecycle);
  Slot slots[kStatementCount];
};

Store& TheStore() {
  // Never destroyed: a thread left running at process exit may still call in.
  static Store* store = new Store;
  return *store;
}

// One use of a statement: holds its lock, and resets it when the use ends.
class Use {
 public:
  explicit Use(Statement which) KAVLEN_NO_THREAD_SAFETY_ANALYSIS : slot_(TheStore().slots[which]),
                                                                   hold_(slot_.lock) {}
  // The slot's lock is held for the whole life of a use (hold_), which the analysis cannot
  // follow through the member.
  ~Use() KAVLEN_NO_THREAD_SAFETY_ANALYSIS {
    // This body runs before hold_ is destroyed, so the reset still happens under the lock. Without
    // it the next use could not bind, because SQLite refuses new values on a statement that has
    // been stepped and not reset.
    if (slot_.statement) sqlite3_reset(slot_.statement.get());
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  sqlite3_stmt* get() const KAVLEN_NO_THREAD_SAFETY_ANALYSIS { return slot_.statement.get(); }
  // Binds the three key columns starting at parameter `first`.
  bool BindKey(int first, const RelayKey& key) {
    // The address is stored as a signed 32-bit number: 0xC0A80101 becomes -1062731519. Every
    // lookup converts it the same way, so keys still match, and LiveConnections casts it back.
    return Bind(first, static_cast<std::int32_t>(key.address)) &&
           Bind(first + 1, key.remote_port) && Bind(first + 2, key.local_port);
  }
  bool Bind(int index, std::int64_t value) {
    // Narrows to 32 bits, which suits keys, windows, states and sequence numbers. Buffer positions
    // are 64 bits wide and are bound with sqlite3_bind_int64 directly.
    return sqlite3_bind_int(get(), index, static_cast<int>(value)) == SQLITE_OK;
  }
  int Step() { return sqlite3_step(get()); }

 private:
  Slot& slot_;
  MutexLock hold_;
};

// The update statements: value first, then the key.
int RunUpdate(Statement which, const RelayKey& key, std::int64_t value) {
  // Returns 1 when the statement ran, 0 when the step failed and -1 when the store is closed or
  // binding failed. An update that matches no row also ends in SQLITE_DONE, so 1 does not prove
  // that the connection exists.
  Use use(which);
  if (!use.get()) return -1;
  if (!use.Bind(1, value) || !use.BindKey(2, key)) return -1;
  return use.Step() == SQLITE_DONE ? 1 : 0;
}

// What was made is released by its owners on the way out.
bool Fail(const std::string& detail) {
  std::string text = kStoreErrorText;
  if (!detail.empty()) text += ": " + detail;
  ShowMessageBox(text, kStoreErrorCaption);
  return false;
}

}  // namespace

bool OpenConnectionStateStore() {
  return OpenConnectionStateStoreWith(kConnectionStoreSql);
}

bool OpenConnectionStateStoreWith(const ConnectionStoreSql& sql) {
  Store& store = TheStore();
  MutexLock hold(store.lifecycle);
  // A second open changes nothing and succeeds, whatever SQL it was given.
  if (store.db) return true;

  // Three threads use the one connection at once: SQLite must serialize them itself.
  if (!sqlite3_threadsafe()) return Fail("SQLite is not built for use from several threads");
  sqlite3* opened = nullptr;
  const int rc =
      sqlite3_open_v2(":memory:", &opened,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Takes ownership before rc is looked at, since SQLite usually hands back a connection even when
  // opening fails; it supplies the error text and must still be closed.
  SqliteDatabase db(opened);
  if (rc != SQLITE_OK) return Fail(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
  for (const char* text : sql.schema) {
    char* message = nullptr;
    if (sqlite3_exec(db.get(), text, nullptr, nullptr, &message) != SQLITE_OK || message) {
      // Copied into a string first, because the message is SQLite's memory and is freed on the
      // next line.
      std::string detail = message ? message : sqlite3_errmsg(db.get());
      sqlite3_free(message);
      return Fail(detail);
    }
  }
  // Declared after db, so an early return finalizes these statements before the connection closes;
  // SQLite does not close a connection cleanly while statements are outstanding.
  SqliteStatement prepared[kStatementCount];
  for (int i = 0; i < kStatementCount; ++i) {
    sqlite3_stmt* statement = nullptr;
    const int prepare = sqlite3_prepare_v2(db.get(), sql.statements[i], -1, &statement, nullptr);
    prepared[i].reset(statement);
    // Text that holds no SQL, such as a blank or a comment, prepares without an error but gives a
    // null statement, hence the second test.
    if (prepare != SQLITE_OK || !statement) return Fail(sqlite3_errmsg(db.get()));
  }
  // Statements are handed over once every one has been prepared, so a failed open leaves all slots
  // null. A thread calling in during this loop may find some slots ready and get -1 from the
  // others.
  for (int i = 0; i < kStatementCount; ++i) {
    MutexLock slot(store.slots[i].lock);
    store.slots[i].statement = std::move(prepared[i]);
  }
  store.db = std::move(db);
  return true;
}

void CloseConnectionStateStore() {
  Store& store = TheStore();
  MutexLock hold(store.lifecycle);
  if (!store.db) return;
  // Every use of the database goes through a statement under its lock, so once all are
  // finalized nothing can be using the connection any more.
  for (Slot& slot : store.slots) {
    // Waits for a use in progress to finish; later uses find a null statement and return -1.
    MutexLock use(slot.lock);
    slot.statement.reset();
  }
  store.db.reset();
}

// Adds a row with State and both windows 0. The unique index makes this fail with -1 when the key
// already has a row, even a closed one; ReopenConnection serves that case.
int InsertConnection(const RelayKey& key, std::uint32_t sequence, std::uint32_t acknowledgement) {
  Use use(kInsertConnection);
  if (!use.get()) return -1;
  if (!use.BindKey(1, key) || !use.Bind(4, static_cast<std::int32_t>(sequence)) ||
      !use.Bind(5, static_cast<std::int32_t>(acknowledgement))) {
    return -1;
  }
  return use.Step() == SQLITE_DONE ? 1 : -1;
}

int GetConnectionState(const RelayKey& key) {
  Use use(kGetState);
  if (!use.get() || !use.BindKey(1, key)) return -1;
  // A missing row and a failure both give -1 here; GetConnection tells them apart with 0 and -1.
  if (use.Step() != SQLITE_ROW) return -1;
  return static_cast<std::int8_t>(sqlite3_column_int(use.get(), 0));
}

int GetConnection(const RelayKey& key, ConnectionRow* row) {
  Use use(kGetConnection);
  if (!use.get() || !use.BindKey(1, key)) return -1;
  int rc = use.Step();
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return -1;
  sqlite3_stmt* s = use.get();
  // The cast undoes the signed storage: 4294967295 is kept as -1 and comes back as 4294967295. The
  // row is filled in just before returning 1, and is left untouched on 0 or -1.
  row->sequence_number = static_cast<std::uint32_t>(sqlite3_column_int(s, 0));
  row->ack_number = static_cast<std::uint32_t>(sqlite3_column_int(s, 1));
  row->state = sqlite3_column_int(s, 2);
  row->initial_window = static_cast<std::uint16_t>(sqlite3_column_int(s, 3));
  row->last_window = static_cast<std::uint16_t>(sqlite3_column_int(s, 4));
  return 1;
}

int SetSequenceNumber(const RelayKey& key, std::uint32_t value) {
  return RunUpdate(kSetSequence, key, static_cast<std::int32_t>(value));
}

int SetAckNumber(const RelayKey& key, std::uint32_t value) {
  return RunUpdate(kSetAck, key, static_cast<std::int32_t>(value));
}

int SetConnectionState(const RelayKey& key, std::int32_t value) {
  return RunUpdate(kSetState, key, value);
}

int SetInitialWindow(const RelayKey& key, std::uint16_t value) {
  // HandleTcpData sends straight to the host only while InitialWindow is not 0, so storing 0 here
  // turns a connection to queued delivery.
  return RunUpdate(kSetInitialWindow, key, value);
}

int SetLastWindow(const RelayKey& key, std::uint16_t value) {
  return RunUpdate(kSetLastWindow, key, value);
}

// Queues a copy of the message under its position, which later decides the order of delivery.
// HandleTcpData passes the whole relay message, not just the payload, and the sequence number of
// the payload's first byte as the position.
int AddBufferedMessage(const RelayKey& key, std::uint64_t position, const std::uint8_t* message,
                       std::uint32_t size) {
  Use use(kAddBuffered);
  if (!use.get()) return -1;
  int result = -1;
  if (use.BindKey(1, key) &&
      sqlite3_bind_int64(use.get(), 4, static_cast<sqlite3_int64>(position)) == SQLITE_OK &&
      sqlite3_bind_blob(use.get(), 5, message, static_cast<int>(size), SQLITE_STATIC) ==
          SQLITE_OK) {
    result = use.Step() == SQLITE_DONE ? 1 : 0;
  }
  // The blob was bound without a copy: unbind it before the caller's buffer goes away.
  sqlite3_clear_bindings(use.get());
  return result;
}

// Reads the message with the lowest position and leaves it queued. Returns 0 when nothing waits;
// the message is emptied in any case, while the position is set only once a row was found.
int PeekOldestBufferedMessage(const RelayKey& key, std::uint64_t* position,
                              std::vector<std::uint8_t>* message) {
  message->clear();
  Use use(kSelectOldest);
  if (!use.get() || !use.BindKey(1, key)) return -1;
  int rc = use.Step();
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return -1;
  *position = static_cast<std::uint64_t>(sqlite3_column_int64(use.get(), 0));
  const void* blob = sqlite3_column_blob(use.get(), 1);
  int bytes = sqlite3_column_bytes(use.get(), 1);
  // An empty blob counts as a failure, not as an empty message.
  if (bytes <= 0 || !blob) return -1;
  const auto* first = static_cast<const std::uint8_t*>(blob);
  // The blob belongs to the statement and is gone after the reset that ends this use, so the bytes
  // are copied out now.
  message->assign(first, first + bytes);
  return 1;
}

int DeleteBufferedMessage(const RelayKey& key, std::uint64_t position) {
  Use use(kDeleteOneBuffered);
  if (!use.get()) return -1;
  if (!use.BindKey(1, key) ||
      sqlite3_bind_int64(use.get(), 4, static_cast<sqlite3_int64>(position)) != SQLITE_OK) {
    return -1;
  }
  // Gives 1 even when no message has that position: the result speaks for the statement, not for a
  // deleted row.
  return use.Step() == SQLITE_DONE ? 1 : 0;
}

int TakeOldestBufferedMessage(const RelayKey& key, std::uint32_t* ack,
                              std::vector<std::uint8_t>* message) {
  // Selects with the full 64-bit position and deletes by it; the caller receives its low 32 bits,
  // the size of a TCP sequence number.
  std::uint64_t selected = 0;
  int found = PeekOldestBufferedMessage(key, &selected, message);
  if (found != 1) return found;
  *ack = static_cast<std::uint32_t>(selected);
  // The select's lock is released before the delete's is taken: the two steps are not
  // atomic together. Only the connection's one worker takes from its queue.
  return DeleteBufferedMessage(key, selected);
}

int DeleteBufferedMessages(const RelayKey& key) {
  Use use(kDeleteAllBuffered);
  if (!use.get() || !use.BindKey(1, key)) return -1;
  // Clearing a queue that is already empty also returns 1.
  return use.Step() == SQLITE_DONE ? 1 : 0;
}

int CountBufferedMessages(const RelayKey& key) {
  Use use(kCountBuffered);
  if (!use.get() || !use.BindKey(1, key)) return -1;
  if (use.Step() != SQLITE_ROW) return -1;
  return sqlite3_column_int(use.get(), 0);
}

// Reuses the row of a closed connection for a new one with the same key, and sets its state and
// both windows back to 0. The State = 4 condition is part of the UPDATE itself, so no other thread
// can change the state between the check and the write, and a live connection is left alone.
int ReopenConnection(const RelayKey& key, std::uint32_t sequence, std::uint32_t acknowledgement) {
  Use use(kReopenConnection);
  if (!use.get()) return -1;
  if (!use.Bind(1, static_cast<std::int32_t>(sequence)) ||
      !use.Bind(2, static_cast<std::int32_t>(acknowledgement)) || !use.BindKey(3, key)) {
    return -1;
  }
  // The step and the count of changed rows must not be split by another thread's statement.
  sqlite3* db = sqlite3_db_handle(use.get());
  // SQLite's connection mutex is recursive, so the step can enter it again on this thread. Without
  // it, sqlite3_changes could report the rows of another thread's statement.
  sqlite3_mutex_enter(sqlite3_db_mutex(db));
  bool done = use.Step() == SQLITE_DONE;
  bool changed = done && sqlite3_changes(db) > 0;
  sqlite3_mutex_leave(sqlite3_db_mutex(db));
  return changed ? 1 : 0;  // 0: no row in ConnClosed matched, nothing was reopened
}

// Removes rows from TCPConnections alone; messages still queued under those keys are cleared by
// DeleteBufferedMessages.
int DeleteClosedConnections() {
  Use use(kDeleteClosed);
  if (!use.get()) return -1;
  return use.Step() == SQLITE_DONE ? 1 : 0;
}

// Leaves the row in the table, where ReopenConnection can reuse it or DeleteClosedConnections can
// remove it. The windows keep their old values until a reopening. These are three separate
// updates, so another thread may read the closed state while the old numbers are still there.
void MarkConnectionClosed(const RelayKey& key) {
  SetConnectionState(key, ConnClosed);
  SetSequenceNumber(key, 0);
  SetAckNumber(key, 0);
}

std::vector<RelayKey> LiveConnections() {
  std::vector<RelayKey> keys;
  Use use(kLiveConnections);
  if (!use.get()) return keys;
  // The statement stays locked for the whole walk, but other operations can go on, so a listed
  // connection may have closed by the time the caller acts on it. An error during the walk ends it
  // with the keys gathered so far.
  while (use.Step() == SQLITE_ROW) {
    RelayKey key;
    key.address = static_cast<std::uint32_t>(sqlite3_column_int(use.get(), 0));
    key.remote_port = static_cast<std::uint16_t>(sqlite3_column_int(use.get(), 1));
    key.local_port = static_cast<std::uint16_t>(sqlite3_column_int(use.get(), 2));
    keys.push_back(key);
  }
  return keys;
}

}  // namespace kavlen
