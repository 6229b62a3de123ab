#include "android/relay/connection_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include "android/relay/host_queue.h"
#include "process/ui.h"

namespace kavlen {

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
static_assert(kStatementCount == std::size(ConnectionStoreSql{}.statements),
              "one SQL text per statement");

constexpr const char* kStoreErrorText = "Could not create the connection state store";
constexpr const char* kStoreErrorCaption = "Error";

struct Slot {
  std::mutex lock;
  sqlite3_stmt* statement = nullptr;  // guarded by lock; null while the store is closed
};

struct Store {
  std::mutex lifecycle;   // open and close against each other
  sqlite3* db = nullptr;  // guarded by lifecycle
  Slot slots[kStatementCount];
};

// What is known of the host's side of each live connection, beside the rows.
struct HostSide {
  std::uint32_t delivered = 0;  // next sequence number the host expects from us
  bool has_delivered = false;
  std::uint32_t window_edge = 0;  // the host's latest acknowledgement plus its window
  bool has_window_edge = false;
  std::uint16_t largest_window = 0;
  int window_shift = -1;  // -1: the host's windows are not scaled
};

struct HostSides {
  std::mutex lock;
  std::unordered_map<RelayKey, HostSide, RelayKeyHash> sides;  // guarded by lock
};

HostSides& TheHostSides() {
  static HostSides* sides = new HostSides;
  return *sides;
}

void ForgetAllHostSides() {
  HostSides& h = TheHostSides();
  {
    std::lock_guard<std::mutex> hold(h.lock);
    h.sides.clear();
  }
  DropAllHostQueues();
}

// A connection starts (or starts over) with nothing known of the host's side.
void StartHostSide(const RelayKey& key) {
  HostSides& h = TheHostSides();
  {
    std::lock_guard<std::mutex> hold(h.lock);
    h.sides[key] = HostSide{};
  }
  DropHostQueue(key);
}

void ForgetHostSide(const RelayKey& key) {
  HostSides& h = TheHostSides();
  {
    std::lock_guard<std::mutex> hold(h.lock);
    h.sides.erase(key);
  }
  DropHostQueue(key);
}

// The queued bytes of each key and of the whole link. A key's entry lives while it has
// bytes queued; it also remembers where the key's queue stands in 64-bit positions.
struct QueueTally {
  std::uint64_t bytes = 0;
  std::uint64_t last_position = 0;
};

struct Queues {
  std::mutex lock;
  std::condition_variable drained;                                 // total went down
  std::unordered_map<RelayKey, QueueTally, RelayKeyHash> tallies;  // guarded by lock
  std::uint64_t total = 0;                                         // guarded by lock
};

Queues& TheQueues() {
  static Queues* queues = new Queues;
  return *queues;
}

// Counts `size` more bytes for `key` and gives the 64-bit position of sequence number `ack`:
// the queue of one key spans far less than 2^31 bytes, so the nearest value whose low 32 bits
// are `ack` is the right one.
std::uint64_t CountQueued(const RelayKey& key, std::uint32_t ack, std::uint32_t size) {
  Queues& q = TheQueues();
  std::lock_guard<std::mutex> hold(q.lock);
  auto [it, fresh] = q.tallies.try_emplace(key);
  QueueTally& t = it->second;
  std::uint64_t position = ack;
  if (!fresh) {
    const auto step = static_cast<std::int32_t>(ack - static_cast<std::uint32_t>(t.last_position));
    position = t.last_position + static_cast<std::uint64_t>(static_cast<std::int64_t>(step));
  }
  t.last_position = position;
  t.bytes += size;
  q.total += size;
  return position;
}

void Uncount(Queues& q, const RelayKey& key, std::uint64_t size) {
  auto it = q.tallies.find(key);
  if (it == q.tallies.end()) return;
  size = std::min(size, it->second.bytes);
  it->second.bytes -= size;
  q.total -= size;
  if (it->second.bytes == 0) q.tallies.erase(it);
}

void CountDequeued(const RelayKey& key, std::uint64_t size) {
  Queues& q = TheQueues();
  {
    std::lock_guard<std::mutex> hold(q.lock);
    Uncount(q, key, size);
  }
  q.drained.notify_all();
}

void CountAllDequeued(const RelayKey& key) {
  Queues& q = TheQueues();
  {
    std::lock_guard<std::mutex> hold(q.lock);
    auto it = q.tallies.find(key);
    if (it != q.tallies.end()) Uncount(q, key, it->second.bytes);
  }
  q.drained.notify_all();
}

std::vector<RelayKey> KeysWithQueues() {
  Queues& q = TheQueues();
  std::lock_guard<std::mutex> hold(q.lock);
  std::vector<RelayKey> keys;
  for (const auto& [key, tally] : q.tallies) keys.push_back(key);
  return keys;
}

void ForgetAllQueues() {
  Queues& q = TheQueues();
  {
    std::lock_guard<std::mutex> hold(q.lock);
    q.tallies.clear();
    q.total = 0;
  }
  q.drained.notify_all();
}

Store& TheStore() {
  // Never destroyed: a thread left running at process exit may still call in.
  static Store* store = new Store;
  return *store;
}

// One use of a statement: holds its lock, and resets it when the use ends.
class Use {
 public:
  explicit Use(Statement which) : slot_(TheStore().slots[which]), hold_(slot_.lock) {}
  ~Use() {
    if (slot_.statement) sqlite3_reset(slot_.statement);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  sqlite3_stmt* get() const { return slot_.statement; }
  // Binds the three key columns starting at parameter `first`.
  bool BindKey(int first, const RelayKey& key) {
    return Bind(first, static_cast<std::int32_t>(key.address)) &&
           Bind(first + 1, key.remote_port) && Bind(first + 2, key.local_port);
  }
  bool Bind(int index, std::int64_t value) {
    return sqlite3_bind_int(slot_.statement, index, static_cast<int>(value)) == SQLITE_OK;
  }
  int Step() { return sqlite3_step(slot_.statement); }

 private:
  Slot& slot_;
  std::lock_guard<std::mutex> hold_;
};

// The update statements: value first, then the key.
int RunUpdate(Statement which, const RelayKey& key, std::int64_t value) {
  Use use(which);
  if (!use.get()) return -1;
  if (!use.Bind(1, value) || !use.BindKey(2, key)) return -1;
  return use.Step() == SQLITE_DONE ? 1 : 0;
}

bool Fail(sqlite3* db, sqlite3_stmt** prepared, const std::string& detail) {
  for (int i = 0; i < kStatementCount; ++i) sqlite3_finalize(prepared[i]);
  if (db) sqlite3_close(db);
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
  std::lock_guard<std::mutex> hold(store.lifecycle);
  if (store.db) return true;

  sqlite3_stmt* prepared[kStatementCount] = {};
  // Three threads use the one connection at once: SQLite must serialize them itself.
  if (!sqlite3_threadsafe()) {
    return Fail(nullptr, prepared, "SQLite is not built for use from several threads");
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      ":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Fail(db, prepared, detail);
  }
  for (const char* text : sql.schema) {
    char* message = nullptr;
    if (sqlite3_exec(db, text, nullptr, nullptr, &message) != SQLITE_OK || message) {
      std::string detail = message ? message : sqlite3_errmsg(db);
      sqlite3_free(message);
      return Fail(db, prepared, detail);
    }
  }
  for (int i = 0; i < kStatementCount; ++i) {
    if (sqlite3_prepare_v2(db, sql.statements[i], -1, &prepared[i], nullptr) != SQLITE_OK ||
        !prepared[i]) {
      return Fail(db, prepared, sqlite3_errmsg(db));
    }
  }
  for (int i = 0; i < kStatementCount; ++i) {
    std::lock_guard<std::mutex> slot(store.slots[i].lock);
    store.slots[i].statement = prepared[i];
  }
  store.db = db;
  ForgetAllHostSides();
  ForgetAllQueues();
  return true;
}

void CloseConnectionStateStore() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> hold(store.lifecycle);
  if (!store.db) return;
  // Every use of the database goes through a statement under its lock, so once all are
  // finalized nothing can be using the connection any more.
  for (Slot& slot : store.slots) {
    std::lock_guard<std::mutex> use(slot.lock);
    sqlite3_finalize(slot.statement);
    slot.statement = nullptr;
  }
  sqlite3_close(store.db);
  store.db = nullptr;
  ForgetAllHostSides();
  ForgetAllQueues();
}

int InsertConnection(const RelayKey& key, std::uint32_t sequence, std::uint32_t acknowledgement) {
  Use use(kInsertConnection);
  if (!use.get()) return -1;
  if (!use.BindKey(1, key) || !use.Bind(4, static_cast<std::int32_t>(sequence)) ||
      !use.Bind(5, static_cast<std::int32_t>(acknowledgement))) {
    return -1;
  }
  if (use.Step() != SQLITE_DONE) return -1;
  StartHostSide(key);
  return 1;
}

int GetConnectionState(const RelayKey& key) {
  Use use(kGetState);
  if (!use.get() || !use.BindKey(1, key)) return -1;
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
  return RunUpdate(kSetInitialWindow, key, value);
}

int SetLastWindow(const RelayKey& key, std::uint16_t value) {
  return RunUpdate(kSetLastWindow, key, value);
}

int AddBufferedMessage(const RelayKey& key, std::uint32_t ack, const std::uint8_t* message,
                       std::uint32_t size) {
  // Counted before the row exists, so that the key's tally never drops to nothing while the
  // worker takes the message before it.
  const std::uint64_t position = CountQueued(key, ack, size);
  int result = -1;
  {
    Use use(kAddBuffered);
    if (use.get() && use.BindKey(1, key) &&
        sqlite3_bind_int64(use.get(), 4, static_cast<sqlite3_int64>(position)) == SQLITE_OK &&
        sqlite3_bind_blob(use.get(), 5, message, static_cast<int>(size), SQLITE_STATIC) ==
            SQLITE_OK) {
      result = use.Step() == SQLITE_DONE ? 1 : 0;
    }
    // The blob was bound without a copy: unbind it before the caller's buffer goes away.
    if (use.get()) sqlite3_clear_bindings(use.get());
  }
  if (result != 1) CountDequeued(key, size);
  return result;
}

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
  if (bytes <= 0 || !blob) return -1;
  const auto* first = static_cast<const std::uint8_t*>(blob);
  message->assign(first, first + bytes);
  return 1;
}

int DeleteBufferedMessage(const RelayKey& key, std::uint64_t position, std::uint32_t size) {
  int result;
  {
    Use use(kDeleteOneBuffered);
    if (!use.get()) return -1;
    if (!use.BindKey(1, key) ||
        sqlite3_bind_int64(use.get(), 4, static_cast<sqlite3_int64>(position)) != SQLITE_OK) {
      return -1;
    }
    result = use.Step() == SQLITE_DONE ? 1 : 0;
  }
  if (result == 1) CountDequeued(key, size);
  return result;
}

int TakeOldestBufferedMessage(const RelayKey& key, std::uint32_t* ack,
                              std::vector<std::uint8_t>* message) {
  std::uint64_t selected = 0;
  int found = PeekOldestBufferedMessage(key, &selected, message);
  if (found != 1) return found;
  *ack = static_cast<std::uint32_t>(selected);
  // The select's lock is released before the delete's is taken: the two steps are not
  // atomic together. Only the connection's one worker takes from its queue.
  return DeleteBufferedMessage(key, selected, static_cast<std::uint32_t>(message->size()));
}

int DeleteBufferedMessages(const RelayKey& key) {
  // Throughput mode keeps the key's queue in memory instead.
  DropHostQueue(key);
  int result;
  {
    Use use(kDeleteAllBuffered);
    if (!use.get() || !use.BindKey(1, key)) return -1;
    result = use.Step() == SQLITE_DONE ? 1 : 0;
  }
  if (result == 1) CountAllDequeued(key);
  return result;
}

std::uint64_t QueuedBytes() {
  Queues& q = TheQueues();
  std::lock_guard<std::mutex> hold(q.lock);
  return q.total;
}

bool WaitQueuedBytesAtMost(std::uint64_t bound, std::uint32_t ms) {
  Queues& q = TheQueues();
  std::unique_lock<std::mutex> hold(q.lock);
  return q.drained.wait_for(hold, std::chrono::milliseconds(ms), [&] { return q.total <= bound; });
}

int CountBufferedMessages(const RelayKey& key) {
  Use use(kCountBuffered);
  if (!use.get() || !use.BindKey(1, key)) return -1;
  if (use.Step() != SQLITE_ROW) return -1;
  return sqlite3_column_int(use.get(), 0);
}

int ReopenConnection(const RelayKey& key, std::uint32_t sequence, std::uint32_t acknowledgement) {
  Use use(kReopenConnection);
  if (!use.get()) return -1;
  if (!use.Bind(1, static_cast<std::int32_t>(sequence)) ||
      !use.Bind(2, static_cast<std::int32_t>(acknowledgement)) || !use.BindKey(3, key)) {
    return -1;
  }
  // The step and the count of changed rows must not be split by another thread's statement.
  sqlite3* db = sqlite3_db_handle(use.get());
  sqlite3_mutex_enter(sqlite3_db_mutex(db));
  bool done = use.Step() == SQLITE_DONE;
  bool changed = done && sqlite3_changes(db) > 0;
  sqlite3_mutex_leave(sqlite3_db_mutex(db));
  if (!changed) return 0;  // no row in ConnClosed matched: nothing was reopened
  StartHostSide(key);
  return 1;
}

int DeleteClosedConnections() {
  int result;
  {
    Use use(kDeleteClosed);
    if (!use.get()) return -1;
    result = use.Step() == SQLITE_DONE ? 1 : 0;
  }
  // Data queued for a connection that is closed or gone is never delivered.
  for (const RelayKey& key : KeysWithQueues()) {
    int state = GetConnectionState(key);
    if (state == -1 || state == ConnClosed) DeleteBufferedMessages(key);
  }
  DropHostQueuesOfClosedConnections();
  return result;
}

void MarkConnectionClosed(const RelayKey& key) {
  SetConnectionState(key, ConnClosed);
  SetSequenceNumber(key, 0);
  SetAckNumber(key, 0);
  ForgetHostSide(key);
}

std::vector<RelayKey> LiveConnections() {
  std::vector<RelayKey> keys;
  Use use(kLiveConnections);
  if (!use.get()) return keys;
  while (use.Step() == SQLITE_ROW) {
    RelayKey key;
    key.address = static_cast<std::uint32_t>(sqlite3_column_int(use.get(), 0));
    key.remote_port = static_cast<std::uint16_t>(sqlite3_column_int(use.get(), 1));
    key.local_port = static_cast<std::uint16_t>(sqlite3_column_int(use.get(), 2));
    keys.push_back(key);
  }
  return keys;
}

void NoteDelivered(const RelayKey& key, std::uint32_t next) {
  HostSides& h = TheHostSides();
  std::lock_guard<std::mutex> hold(h.lock);
  auto it = h.sides.find(key);
  if (it == h.sides.end()) return;  // not a live connection: nothing to remember
  HostSide& side = it->second;
  // Deliveries go out in order; the edge only moves forward.
  if (!side.has_delivered || static_cast<std::int32_t>(next - side.delivered) > 0) {
    side.delivered = next;
    side.has_delivered = true;
  }
}

std::uint32_t DeliveredEdge(const RelayKey& key, std::uint32_t otherwise) {
  HostSides& h = TheHostSides();
  std::lock_guard<std::mutex> hold(h.lock);
  auto it = h.sides.find(key);
  if (it == h.sides.end() || !it->second.has_delivered) return otherwise;
  return it->second.delivered;
}

bool NoteHostWindow(const RelayKey& key, std::uint32_t acknowledgement, std::uint16_t window) {
  HostSides& h = TheHostSides();
  std::lock_guard<std::mutex> hold(h.lock);
  auto it = h.sides.find(key);
  if (it == h.sides.end()) return false;  // closed since the packet was looked at
  HostSide& side = it->second;
  const std::uint32_t offered =
      side.window_shift > 0 ? std::uint32_t{window} << side.window_shift : std::uint32_t{window};
  const std::uint32_t edge = acknowledgement + std::min(offered, kMaxBytesInFlightToHost);
  if (window > side.largest_window) side.largest_window = window;
  // The edge only moves forward (in sequence-number order): an older segment's window, or a
  // host that shrinks its window, does not take back room already offered.
  if (!side.has_window_edge || static_cast<std::int32_t>(edge - side.window_edge) > 0) {
    side.window_edge = edge;
    side.has_window_edge = true;
    return true;
  }
  return false;
}

bool FitsHostWindow(const RelayKey& key, std::uint32_t sequence, std::uint32_t length) {
  HostSides& h = TheHostSides();
  std::lock_guard<std::mutex> hold(h.lock);
  auto it = h.sides.find(key);
  if (it == h.sides.end() || !it->second.has_window_edge) return false;
  return static_cast<std::int32_t>(it->second.window_edge - (sequence + length)) >= 0;
}

void NoteHostWindowScale(const RelayKey& key, int shift) {
  HostSides& h = TheHostSides();
  std::lock_guard<std::mutex> hold(h.lock);
  auto it = h.sides.find(key);
  if (it != h.sides.end()) it->second.window_shift = shift;
}

int HostWindowScale(const RelayKey& key) {
  HostSides& h = TheHostSides();
  std::lock_guard<std::mutex> hold(h.lock);
  auto it = h.sides.find(key);
  return it == h.sides.end() ? -1 : it->second.window_shift;
}

std::uint16_t LargestHostWindow(const RelayKey& key) {
  HostSides& h = TheHostSides();
  std::lock_guard<std::mutex> hold(h.lock);
  auto it = h.sides.find(key);
  return it == h.sides.end() ? 0 : it->second.largest_window;
}

}  // namespace kavlen
