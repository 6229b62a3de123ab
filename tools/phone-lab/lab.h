// The phone lab's ADB device: it listens for ADB over TCP as a phone in network debugging
// does, and answers the services the program uses on a phone (package queries, starting the
// relay application, file push and install), and forwards "tcp:4779" and "tcp:4780" to
// 127.0.0.1:4779 and :4780 in its own network namespace, as a real adbd does, where the phone
// program (phone/, kavlen-relay) listens.
//
// Theory of operation. One thread runs Run(): a poll loop over the listening socket, every
// ADB transport, the forwarded sockets, the phone program's descriptors and a wake-up
// descriptor. Each transport keeps its own
// protocol version and largest payload, negotiated at CNXN as a device does: the lower of
// the two versions decides whether data_check is sent and checked, the lower of the two
// maxima bounds every payload the lab sends. Streams answer one WRTE at a time: the next goes
// only after the host's OKAY, and a stream with nothing more to say ends with CLSE. The
// switches make the lab play the situations a real phone shows: an old device, a missing
// application, no listener on 4779, the application dropping its relay, and the cable being
// pulled. Other threads only queue commands (Command, Stop) and read the phone's state. A
// program pushed and started through the shell runs as the lab's child (program_runner.h): the
// loop starts it, logs its end when it next wakes, and ends it when the lab goes.
//
// Forwarding. An OPEN of "tcp:4779" (or "tcp:4780") connects to the port; the connection made
// is answered with OKAY, a refused one with CLSE. A host WRTE is written to the socket and
// acknowledged once the socket has taken all of it, so that a phone program that does not read
// holds the host back, as a phone does; while a stream holds much for its socket the lab stops
// reading that transport. The socket is read only while the stream has no WRTE awaiting the
// host's OKAY, one WRTE of at most the host's largest payload at a time. The socket's end is
// the stream's CLSE. The relay's messages in both directions are counted on the way
// (relay_counter.h) for the switches that fire after a number of them.
//
// The application. With a relay program (--relay-program or the command after "--"), the lab
// runs it while the relay application runs (relay_program.h): from the start when the
// application is running, from `am start` otherwise; `quit` ends it. Without one, whatever
// listens on the ports is the application (the tests run the relay in their own process).
//
// With authentication required, a transport's CNXN is answered with AUTH TOKEN (20 random
// bytes, a fresh one each time) instead of CNXN. A SIGNATURE that one of the trusted keys
// verifies makes the transport online; any other gets a new TOKEN. An offered RSAPUBLICKEY is
// recorded and put to the phone's "user", who allows it after a delay (the key is trusted from
// then on, and the CNXN goes out) or never. Tokens and signatures are never logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/phone-lab/adb_wire.h"
#include "tools/phone-lab/lab_auth.h"
#include "tools/phone-lab/phone_state.h"
#include "tools/phone-lab/program_runner.h"
#include "tools/phone-lab/relay_program.h"
#include "tools/phone-lab/shell_service.h"

namespace phonelab {

// What a device does with an OPEN whose arg1 is not 0: current devices refuse it, some answer
// nothing at all, old ones took it like any other.
enum class OpenArg1Policy { kClose, kIgnore, kAccept };

struct LabOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 5555;  // 0: any free port (see PhoneLab::port())

  // Old device: protocol version 0x01000000, 4096-byte payloads, the bare "device::" banner,
  // and OPENs taken whatever their arg1.
  bool old_device = false;
  std::optional<OpenArg1Policy> open_arg1;  // unset: by the kind of device

  std::set<std::string> installed = {kPlainPackage};
  bool app_running = true;   // the installed application has been started
  bool no_listener = false;  // the application never listens on 4779 (nor on 4780)

  // Where "tcp:4779" and "tcp:4780" lead, and the phone program the application runs (none:
  // whatever listens there).
  std::string relay_address = "127.0.0.1";
  std::uint16_t relay_port = 4779;
  std::uint16_t flow_port = 4780;
  std::vector<std::string> relay_command;

  // Counted in relay messages, both directions, over the whole run; each fires once.
  std::optional<std::uint64_t> clse_after;
  std::optional<std::uint64_t> unplug_after;

  // Authentication: the phone asks the host to prove its key before it connects.
  bool auth_required = false;
  std::vector<std::string> trusted_keys;   // key lines (adbkey.pub format) trusted from the start
  std::uint32_t auth_accept_delay_ms = 0;  // how long the phone's user takes to allow a key
  bool auth_reject = false;                // the phone's user never allows an offered key

  std::string control_fifo;  // lines "clse", "quit", "unplug", "stop"
  ShellSettings shell;
  // The phone's own folder: pushed programs started through the shell run in
  // FOLDER/data/local/tmp. Empty: a temporary folder of the lab's, removed when it ends.
  std::string folder;
  bool log_messages = true;  // one line per ADB message (services and relay events always)
};

enum class LabCommand {
  kClse,    // the relay application drops every relay connection (CLSE), and keeps listening
  kQuit,    // the relay application exits: CLSE, its program ends, and 4779 refuses until it is
            // started again
  kUnplug,  // every ADB transport is dropped
  kStop,    // Run() returns
};

using LogSink = std::function<void(const std::string& line)>;

class PhoneLab {
 public:
  PhoneLab(LabOptions options, LogSink log);
  ~PhoneLab();
  PhoneLab(const PhoneLab&) = delete;
  PhoneLab& operator=(const PhoneLab&) = delete;

  // Binds and listens. False with a reason when it cannot.
  bool Start(std::string* error);
  // The port listened on, once started.
  std::uint16_t port() const { return port_; }
  // Runs the loop until kStop.
  void Run();

  // From any thread.
  void Command(LabCommand command);
  void Stop() { Command(LabCommand::kStop); }
  PhoneState& phone() { return phone_; }
  // The phone's own folder, once started.
  std::string folder() const { return runner_ ? runner_->folder() : std::string(); }

  // The banner a device of this kind answers CNXN with.
  std::string Banner() const;

 private:
  struct Stream;
  struct Transport;
  struct Slot;

  void Log(const std::string& line);
  void LogMessage(const Transport& transport, char direction, const Header& header,
                  std::string_view payload);

  void Accept();
  void ReadTransport(Transport& transport);
  void WriteTransport(Transport& transport);
  // False when the transport must be dropped.
  bool HandleMessage(Transport& transport, const Header& header, std::string payload);
  void HandleConnect(Transport& transport, const Header& header, const std::string& payload);
  void HandleAuth(Transport& transport, const Header& header, const std::string& payload);
  void SendConnect(Transport& transport);
  void SendToken(Transport& transport);
  // The host proved its key (or the user allowed it): the transport goes online.
  void Authorise(Transport& transport);
  // Allows the keys whose delay has passed; the poll time-out until the next one, or -1.
  int AllowDueKeys();
  void HandleOpen(Transport& transport, const Header& header, const std::string& payload);
  void HandleWrite(Transport& transport, const Header& header, const std::string& payload);
  void Send(Transport& transport, std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
            std::string_view payload);
  void Pump(Transport& transport, Stream& stream);
  // Writes what every transport has waiting.
  void FlushTransports();
  void EndStream(Transport& transport, std::uint32_t local_id);

  // Forwarded streams ("tcp:4779", "tcp:4780").
  void OpenForward(Transport& transport, Stream& stream);
  void OnForwardReady(Transport& transport, Stream& stream, short revents);
  // Writes what the stream holds for its socket; OKAY once all of it went. False when the
  // stream ended.
  bool FlushForward(Transport& transport, Stream& stream);
  void ReadForward(Transport& transport, Stream& stream);
  // A transport is not read while one of its streams holds this much for its socket.
  bool ForwardBacklogged(const Transport& transport) const;
  // Starts the relay program when the application runs and none does.
  void SyncRelayProgram();

  void CountRelayMessage();
  void Apply(LabCommand command);
  void ProcessQueued();
  void ReadControl();

  LabOptions options_;
  LogSink log_;
  PhoneState phone_;
  std::unique_ptr<ProgramRunner> runner_;  // made by Start(); used by the loop thread

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int control_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string control_buffer_;

  std::map<int, std::unique_ptr<Transport>> transports_;
  int next_transport_id_ = 1;
  std::unique_ptr<RelayProgram> program_;  // when a relay program is given

  std::vector<std::shared_ptr<const PhoneKey>> trusted_;  // loop thread only

  std::uint64_t relay_messages_ = 0;
  bool clse_fired_ = false;
  bool unplug_fired_ = false;
  std::deque<LabCommand> pending_;  // loop thread only: switches that fired mid-handler

  std::mutex commands_mutex_;
  std::deque<LabCommand> commands_;  // guarded by commands_mutex_
  bool stopping_ = false;
};

}  // namespace phonelab
