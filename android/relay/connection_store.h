// The ConnectionStateStore: one row per relayed TCP connection (sequence and acknowledgement
// numbers, state, the host's windows) and the phone data that waits for the host's window
// (TcpBuffer). An in-memory SQLite database in serialized mode, used by the pump's outbound
// relay, the relay receive loop and the delivery workers at the same time. What the PC keeps of
// a connection beyond its row is in its record (connection_table.h).
//
// Each operation has one prepared statement and one lock of its own: it locks, binds, steps,
// resets and unlocks. No operation spans two statements atomically. Results follow one rule:
// 1 done or found, 0 not found or no effect, -1 a binding or step error. Every operation
// answers -1 while the store is closed, so a thread still running at shutdown fails softly.
#pragma once

#include <cstdint>
#include <vector>

#include "android/relay/relay_protocol.h"

namespace kavlen {

enum ConnectionState : std::int32_t {
  ConnOpening = 0,      // the host's SYN went to the phone
  ConnEstablished = 1,  // the phone connected; SYN+ACK went to the host
  // The phone closed while data was still queued for the host: the worker delivers the rest,
  // then the FIN+ACK. The phone has forgotten the key, so no host data is taken any more.
  ConnDraining = 2,
  // The host reset the connection: its queued data is dropped, the phone was sent a
  // RelayClose, and the row waits for the phone's RelayClosed. Nothing moves either way.
  ConnReset = 3,
  ConnClosed = 4,  // the phone closed; FIN+ACK went to the host
};

// The values of one TCPConnections row.
// The column names are the store's own; by direction, SequenceNumber is the next sequence
// number expected from the host, and AckNumber the next sequence number given to the phone's
// data toward the host (it runs ahead of what the host has while data is queued).
struct ConnectionRow {
  std::uint32_t sequence_number = 0;  // from the host: the next number expected
  std::uint32_t ack_number = 0;       // to the host: the next number given to the phone's data
  std::int32_t state = ConnOpening;
  std::uint16_t initial_window = 0;  // the handshake's window; 0 = not direct delivery
  std::uint16_t last_window = 0;     // window of the host's latest pure ACK

  bool operator==(const ConnectionRow&) const = default;
};

// The store's SQL: the schema in creation order, then the statements in preparation order.
// The texts are the system's own; tests replace one to see a failure handled.
struct ConnectionStoreSql {
  const char* schema[5];
  const char* statements[16];
};
extern const ConnectionStoreSql kConnectionStoreSql;

// Opens the store in memory, creates the schema and prepares every statement. On a failure
// it shows an "Error" message box, releases what it created, and returns false: the Android
// link cannot work without the store. True at once when the store is already open.
bool OpenConnectionStateStore();
bool OpenConnectionStateStoreWith(const ConnectionStoreSql& sql);
// Releases the statements and the database. Operations afterwards answer -1.
void CloseConnectionStateStore();

// 1 when the row was inserted (State ConnOpening, windows 0); -1 otherwise, a duplicate key
// included, and the existing row stays as it was.
int InsertConnection(const RelayKey& key, std::uint32_t sequence, std::uint32_t acknowledgement);
// The row's State (as a signed 8-bit value), or -1 when there is no row.
int GetConnectionState(const RelayKey& key);
// 1 and the row; 0 when there is no row (`row` untouched); -1 on an error.
int GetConnection(const RelayKey& key, ConnectionRow* row);

// 1 when the update ran (also when no row matched), 0 on another step result, -1 on a
// binding error.
int SetSequenceNumber(const RelayKey& key, std::uint32_t value);
int SetAckNumber(const RelayKey& key, std::uint32_t value);
int SetConnectionState(const RelayKey& key, std::int32_t value);
int SetInitialWindow(const RelayKey& key, std::uint16_t value);
int SetLastWindow(const RelayKey& key, std::uint16_t value);

// Queues a whole phone message (header and payload) whose first payload byte will carry the
// sequence number in the low 32 bits of `position` toward the host. The Ack column holds the
// sequence number unwrapped to 64 bits along the key's queue (connection_table.h), so that the
// queue keeps its order across 2^31 and 2^32. The bytes are only read during the call.
int AddBufferedMessage(const RelayKey& key, std::uint64_t position, const std::uint8_t* message,
                       std::uint32_t size);
// Takes the queued message with the lowest Ack, in two steps under two locks one after the
// other (select, then delete every row of the key with that Ack). 0 when none is queued
// (`message` left empty); -1 for a message of length 0 or an error; otherwise the delete's
// result, and `ack` and `message` hold what was selected.
int TakeOldestBufferedMessage(const RelayKey& key, std::uint32_t* ack,
                              std::vector<std::uint8_t>* message);
// The two steps of TakeOldestBufferedMessage apart, for the connection's one worker, which
// looks at the oldest message before it decides to send it. `position` is the Ack column's
// value; its low 32 bits are the sequence number.
int PeekOldestBufferedMessage(const RelayKey& key, std::uint64_t* position,
                              std::vector<std::uint8_t>* message);
// Deletes the message at `position`.
int DeleteBufferedMessage(const RelayKey& key, std::uint64_t position);
int DeleteBufferedMessages(const RelayKey& key);
// How many messages are queued for `key`, or -1 on an error.
int CountBufferedMessages(const RelayKey& key);

// A closed key used again by the host: puts the row back to what InsertConnection would
// have made, in one statement, and only while the row is in ConnClosed.
int ReopenConnection(const RelayKey& key, std::uint32_t sequence, std::uint32_t acknowledgement);
// Drops the rows of connections in ConnClosed, so that the table does not grow for the whole
// run. The host's packets and the delivery workers treat a closed row and a missing one alike,
// and a new SYN makes a new row either way.
int DeleteClosedConnections();

// The row of a connection the phone closed: State ConnClosed, both numbers back to 0.
void MarkConnectionClosed(const RelayKey& key);

// Every connection that is not closed, for the end of a relay stream.
std::vector<RelayKey> LiveConnections();

}  // namespace kavlen
