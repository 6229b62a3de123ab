/*
 * Alternates between two kinds of link until the run is over, and passes frames and stops on to
 * whichever is running. RunPart publishes a part under lock_ before running it and withdraws it
 * afterwards. Send and Wake take their own shared reference through CurrentPart, so a part stays
 * alive during their call even if RunPart drops it meanwhile.
 */
#include "bluetooth/bluetooth_link.h"

#include "process/state.h"

namespace kavlen {

BluetoothLink::BluetoothLink(PartMaker widcomm, PartMaker sockets)
    : widcomm_(std::move(widcomm)), sockets_(std::move(sockets)) {}

BluetoothLink::~BluetoothLink() {
  // Run uses this class's members, so its thread must be finished before they are destroyed.
  Join();
}

std::shared_ptr<Link> BluetoothLink::CurrentPart() const {
  MutexLock hold(lock_);
  return current_;
}

bool BluetoothLink::RunPart(const PartMaker& make) {
  // An empty maker and one that returns null both skip the part; LinkRunning alone then decides
  // the result.
  std::shared_ptr<Link> part = make ? std::shared_ptr<Link>(make()) : nullptr;
  if (part) {
    {
      // Stop sets its flag before it looks for the current part: a part is either seen by it
      // or never started.
      MutexLock hold(lock_);
      if (stopped()) return false;
      current_ = part;
    }
    // Runs without lock_ held, since Send and Wake need it to reach the part.
    part->Run();
    MutexLock hold(lock_);
    current_.reset();
  }
  return LinkRunning();
}

int BluetoothLink::Run() {
  ShowStatus(kTextStartInBluetoothMode);
  if (!KeepRunning) return 0;
  for (;;) {
    if (!RunPart(widcomm_)) return 0;
    if (!RunPart(sockets_)) return 0;
    if (StopEvent().Wait(kBluetoothPassPauseMs)) return 0;
    if (!KeepRunning) return 0;
  }
}

SendOutcome BluetoothLink::Send(std::uint8_t* frame, std::uint32_t count) {
  if (std::shared_ptr<Link> part = CurrentPart()) return part->Send(frame, count);
  return Link::Send(frame, count);  // between parts: nothing is published
}

void BluetoothLink::Wake() {
  if (std::shared_ptr<Link> part = CurrentPart()) part->Stop();
}

std::unique_ptr<Link> CreateBluetoothLink(WidcommStackFactory widcomm,
                                          WidcommLinkOptions widcomm_options, SocketStack* sockets,
                                          SocketLinkOptions socket_options) {
  auto make_widcomm = [widcomm, widcomm_options]() -> std::unique_ptr<Link> {
    return std::make_unique<WidcommLink>(widcomm, widcomm_options);
  };
  auto make_sockets = [sockets, socket_options]() -> std::unique_ptr<Link> {
    if (!sockets) return nullptr;
    return std::make_unique<SocketStackLink>(*sockets, socket_options);
  };
  return std::make_unique<BluetoothLink>(make_widcomm, make_sockets);
}

}  // namespace kavlen
