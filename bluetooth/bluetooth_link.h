// The BlackBerry Bluetooth link as the program runs it: the supervisor's passes over both kinds
// of stack. Each pass runs the WIDCOMM link, then (while the run goes on) the socket link, then
// waits 500 ms on StopEvent; the passes go on while KeepRunning holds.
//
// Theory of operation. The passes run on the link's thread, each part on it in turn through
// the part's own Run: a part is a Link of its own (widcomm_link.h, socket_link.h), made afresh
// for each pass, and the one running is the link's current part. The pump's frames go to the
// current part's slot; Stop stops the current part too, and no part starts once the link is
// stopping. The passes end as soon as the run does: when the WIDCOMM link has given up
// (KeepRunning cleared), or the program stops (StopEvent), the socket link is not started.
// When the passes end, the link has ended, and so does the program (process/link.h).
#pragma once

#include <functional>
#include <memory>

#include "base/mutex.h"

#include "bluetooth/socket_link.h"
#include "bluetooth/widcomm_link.h"
#include "process/link.h"

namespace kavlen {

inline constexpr const char* kTextStartInBluetoothMode =
    "Start Kavlen on the BlackBerry in Bluetooth mode";
inline constexpr std::uint32_t kBluetoothPassPauseMs = 500;

class BluetoothLink final : public Link {
 public:
  // Each pass's parts, made afresh for each pass.
  using PartMaker = std::function<std::unique_ptr<Link>()>;

  BluetoothLink(PartMaker widcomm, PartMaker sockets);
  ~BluetoothLink() override;

  int Run() override;
  LinkUp Poll() override { return BluetoothPoll(); }
  LinkFace Face() const override { return BluetoothFace(); }
  SendOutcome Send(std::uint8_t* frame, std::uint32_t count) override;

 protected:
  void Wake() override;

 private:
  // Runs one part as the current one. False when the run has ended.
  bool RunPart(const PartMaker& make);
  std::shared_ptr<Link> CurrentPart() const;

  PartMaker widcomm_;
  PartMaker sockets_;
  mutable Mutex lock_;
  std::shared_ptr<Link> current_ KAVLEN_GUARDED_BY(lock_);
};

// The parts over the program's two stacks: a WIDCOMM link made by `widcomm` and a socket link
// over `sockets`, which must outlive the link.
std::unique_ptr<Link> CreateBluetoothLink(WidcommStackFactory widcomm,
                                          WidcommLinkOptions widcomm_options, SocketStack* sockets,
                                          SocketLinkOptions socket_options);

}  // namespace kavlen
