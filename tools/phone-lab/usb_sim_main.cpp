// usb-sim: Android phones on a USB bus for the tests and the demo, for machines whose kernel has
// no USB at all. The bus is a umockdev test bed: its sysfs lists a root hub and the phones with
// their descriptors, and each phone's usbfs node (/dev/bus/usb/001/NNN) answers the ioctls a
// USB library makes (claims, URBs, reaping, capabilities), so that the library's own usbfs code
// runs unchanged in a program started under umockdev's preload with this bus's UMOCKDEV_DIR.
// Behind each phone's ADB interface lies the phone lab's ADB device on TCP (UsbPhone has the
// wire's rules).
//
// Threads. umockdev's worker thread answers every ioctl of every node; it must never block, so
// it only changes the phones' models under `lock` and hands what the phone's ADB is to read to
// the main thread. The main thread runs a GLib loop: the lab connections, the control FIFO,
// signals, and plugging and unplugging, which change the test bed.
//
// Readiness. A program waits for URBs with poll() on the node, for POLLOUT as usbfs signals a
// completed URB. The test bed's node is a file, which is always ready, so each node is a FIFO
// of one page instead: a byte in it takes POLLOUT away, and it is emptied while a URB waits to
// be reaped. An unplug cannot raise POLLERR this way; the program learns it from its URBs
// (-ESHUTDOWN) and the requests that follow (-ENODEV), and from the "remove" uevent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <glib-unix.h>
#include <linux/usbdevice_fs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/phone-lab/usb_phone.h"

namespace {

using phonelab::UrbResult;
using phonelab::UsbPhone;
using phonelab::UsbPhoneOptions;

const char kUsage[] =
    "usage: usb-sim --lab HOST:PORT [options]\n"
    "Plays Android phones on a USB bus (a umockdev test bed) for tests and the demo; each\n"
    "phone's ADB interface is bridged to the phone lab's ADB device on TCP. Programs reach the\n"
    "bus under umockdev's preload with UMOCKDEV_DIR set to the folder the first line names.\n"
    "  --lab HOST:PORT      the phone lab's ADB device (IPv4)\n"
    "  --phones N           phones on the bus, each with its own lab connection (default 1)\n"
    "  --unplugged          no phone is plugged in until \"plug\"\n"
    "  --no-adb             the phones have no ADB interface (USB debugging off)\n"
    "  --mtp-first          an MTP interface (0) before the ADB interface (1)\n"
    "  --full-speed         full speed: bulk packets of 64 bytes (default high speed, 512)\n"
    "  --serial TEXT        the first phone's serial number (default KAVLENLAB1; the\n"
    "                       others end in 2, 3, ...)\n"
    "  --control FIFO       lines: unplug, plug, replug, stop\n"
    "  --trace              log every request a program makes of a phone\n"
    "When the lab ends a phone's connection the phone drops off the bus and comes back, as a\n"
    "phone does whose ADB restarts. Signals: SIGUSR1 = replug, SIGUSR2 = unplug,\n"
    "SIGINT/SIGTERM = stop.\n";

constexpr char kPreload[] = "libumockdev-preload.so.0";
constexpr char kSysBus[] = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
constexpr int kUsbMajor = 189;
constexpr std::uint32_t kCapabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr int kUsbSpeedFull = 2;  // the kernel's enum usb_device_speed
constexpr int kUsbSpeedHigh = 3;

void Log(const std::string& line) {
  std::string text = "usb-sim: " + line + "\n";
  [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string ThreeDigits(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%03d", n);
  return text;
}

struct Options {
  std::string lab_host;
  std::uint16_t lab_port = 0;
  int phones = 1;
  bool plugged = true;
  UsbPhoneOptions phone;
  std::string control;
  bool trace = false;  // one line per request of a program
};

// What one open file of a node has in flight.
struct ClientState {
  std::map<std::uint64_t, UMockdevIoctlData*> urbs;  // submitted, not reaped; one ref each
  std::size_t read_offset = 0;
  bool reap_waiting = false;              // a blocking REAPURB waits for the next completion
  UMockdevIoctlClient* client = nullptr;  // one ref, so that its address names no other file
};

// One phone from being plugged in to being unplugged. Its handler stays attached after that,
// so that files still open on its node get -ENODEV rather than a vanished peer.
struct Plug {
  Plug(int slot, int address, const UsbPhoneOptions& options)
      : slot(slot), address(address), model(options), options(options) {}
  int slot;
  int address;
  UsbPhone model;
  UsbPhoneOptions options;
  std::string syspath;
  std::string devnode;
  int fifo = -1;
  bool ready = true;
  UMockdevIoctlBase* handler = nullptr;
  std::map<std::uint64_t, ClientState> clients;
  // Main thread only.
  int lab = -1;
  guint read_watch = 0;
  guint write_watch = 0;
  std::string to_lab;
  bool gone = false;
};

struct Bus {
  UMockdevTestbed* testbed = nullptr;
  std::string root;
  Options options;
  std::vector<std::shared_ptr<Plug>> plugged;  // by slot; null while unplugged
  std::vector<std::shared_ptr<Plug>> all;      // every plug ever made, kept to the end
  int next_address = 2;                        // 1 is the root hub
  GMainLoop* loop = nullptr;
  bool flush_queued = false;  // under `lock`
};

// Guards every Plug's model, clients and readiness, and Bus::flush_queued.
std::mutex lock;
Bus bus;

// ---- Readiness and completions (under `lock`) --------------------------------------------

void SetReady(Plug& plug, bool ready) {
  if (plug.ready == ready || plug.fifo < 0) return;
  if (ready) {
    char drain[64];
    while (read(plug.fifo, drain, sizeof drain) > 0) {
    }
  } else {
    char byte = 0;
    [[maybe_unused]] ssize_t ignored = write(plug.fifo, &byte, 1);
  }
  plug.ready = ready;
}

void Finish(UMockdevIoctlClient* client, int result) {
  if (result < 0)
    umockdev_ioctl_client_complete(client, -1, -result);
  else
    umockdev_ioctl_client_complete(client, result, 0);
}

// Hands a completed URB to the file that reaps it: its status, length and data go into the
// program's URB, and the reap's argument points at it.
bool GiveUrb(Plug& plug, ClientState& state, UMockdevIoctlClient* client, UrbResult result) {
  auto kept = state.urbs.find(result.urb);
  if (kept == state.urbs.end()) return false;
  UMockdevIoctlData* urb_data = kept->second;
  state.urbs.erase(kept);
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
  urb->status = result.status;
  urb->actual_length = static_cast<int>(result.actual_length);
  if (!result.data.empty() && urb->buffer_length > 0) {
    GError* error = nullptr;
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
        urb_data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), &error);
    if (buffer) {
      std::size_t at = urb->type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
      std::size_t room = static_cast<std::size_t>(buffer->data_len) - at;
      std::memcpy(buffer->data + at, result.data.data(), std::min(room, result.data.size()));
      g_object_unref(buffer);
    }
    g_clear_error(&error);
  }
  GError* error = nullptr;
  UMockdevIoctlData* where =
      umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), &error);
  g_clear_error(&error);
  if (!where) {
    g_object_unref(urb_data);
    Finish(client, -EFAULT);
    return true;
  }
  umockdev_ioctl_data_set_ptr(where, 0, urb_data);
  g_object_unref(where);
  g_object_unref(urb_data);
  (void)plug;
  Finish(client, 0);
  return true;
}

// Serves the blocking reaps that have something now, and sets the node's readiness.
void Settle(Plug& plug) {
  for (auto& [id, state] : plug.clients) {
    if (!state.reap_waiting) continue;
    UrbResult result;
    int r = plug.model.Reap(id, &result);
    if (r == -EAGAIN) continue;
    state.reap_waiting = false;
    if (r < 0 || !GiveUrb(plug, state, state.client, std::move(result)))
      Finish(state.client, r < 0 ? r : -EINVAL);
  }
  SetReady(plug, plug.model.Reapable());
}

// A short name for an open file of a node, for the trace.
std::string FileName(std::uint64_t client) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(client & 0xffffff));
  return text;
}

// The file's state; a file met for the first time is held (one ref) until it is closed.
ClientState& StateOf(Plug& plug, UMockdevIoctlClient* client) {
  ClientState& state = plug.clients[reinterpret_cast<std::uint64_t>(client)];
  if (!state.client) state.client = UMOCKDEV_IOCTL_CLIENT(g_object_ref(client));
  return state;
}

// Files the program has closed (or that went with its process): their claims and URBs go.
// umockdev says so only through the file's stream, so every request and every delivery looks.
void SweepClosed(Plug& plug) {
  for (auto it = plug.clients.begin(); it != plug.clients.end();) {
    UMockdevIoctlClient* client = it->second.client;
    if (client && umockdev_ioctl_client_get_connected(client)) {
      ++it;
      continue;
    }
    plug.model.Forget(it->first);
    for (auto& [handle, data] : it->second.urbs)
      if (data) g_object_unref(data);
    if (client) g_object_unref(client);
    if (bus.options.trace)
      Log("phone " + std::to_string(plug.slot + 1) + ": file " + FileName(it->first) + " closed");
    it = plug.clients.erase(it);
  }
}

gboolean FlushToLab(gpointer);

void QueueFlush() {
  if (bus.flush_queued) return;
  bus.flush_queued = true;
  g_idle_add(FlushToLab, nullptr);
}

// ---- The ioctl handler (umockdev's worker thread) ----------------------------------------

template <typename T>
UMockdevIoctlData* Resolve(UMockdevIoctlClient* client) {
  GError* error = nullptr;
  UMockdevIoctlData* data =
      umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(T), &error);
  g_clear_error(&error);
  return data;
}

int Submit(Plug& plug, std::uint64_t id, UMockdevIoctlClient* client) {
  UMockdevIoctlData* urb_data = Resolve<usbdevfs_urb>(client);
  if (!urb_data) return -EFAULT;
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
  UMockdevIoctlData* buffer = nullptr;
  if (urb->buffer_length < 0) {
    g_object_unref(urb_data);
    return -EINVAL;
  }
  if (urb->buffer_length > 0 && urb->buffer) {
    GError* error = nullptr;
    buffer = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                         static_cast<gsize>(urb->buffer_length), &error);
    g_clear_error(&error);
    if (!buffer) {
      g_object_unref(urb_data);
      return -EFAULT;
    }
  }
  std::uint64_t handle = urb_data->client_addr;
  bool out = (urb->endpoint & 0x80) == 0 || urb->type == USBDEVFS_URB_TYPE_CONTROL;
  int result = plug.model.Submit(id, handle, urb->type, urb->endpoint,
                                 static_cast<std::uint32_t>(urb->buffer_length),
                                 buffer && out ? buffer->data : nullptr);
  if (buffer) g_object_unref(buffer);  // the URB's data keeps it
  if (result != 0) {
    g_object_unref(urb_data);
    return result;
  }
  ClientState& state = StateOf(plug, client);
  if (UMockdevIoctlData* stale = state.urbs[handle]) g_object_unref(stale);
  state.urbs[handle] = urb_data;
  if (out) QueueFlush();
  return 0;
}

const char* RequestName(gulong request) {
  switch (request) {
    case USBDEVFS_SUBMITURB:
      return "SUBMITURB";
    case USBDEVFS_REAPURB:
      return "REAPURB";
    case USBDEVFS_REAPURBNDELAY:
      return "REAPURBNDELAY";
    case USBDEVFS_DISCARDURB:
      return "DISCARDURB";
    case USBDEVFS_CLAIMINTERFACE:
      return "CLAIMINTERFACE";
    case USBDEVFS_RELEASEINTERFACE:
      return "RELEASEINTERFACE";
    case USBDEVFS_DISCONNECT_CLAIM:
      return "DISCONNECT_CLAIM";
    case USBDEVFS_GET_CAPABILITIES:
      return "GET_CAPABILITIES";
    case USBDEVFS_GETDRIVER:
      return "GETDRIVER";
    case USBDEVFS_IOCTL:
      return "IOCTL";
    default:
      return "other";
  }
}

void Trace(const Plug& plug, std::uint64_t client, gulong request, int result) {
  if (!bus.options.trace) return;
  char text[96];
  std::snprintf(text, sizeof text, ": %s (%#lx) = %d", RequestName(request), request, result);
  Log("phone " + std::to_string(plug.slot + 1) + ": file " + FileName(client) + text);
}

// Which phone a program took, and whether it could: the tests tell the phones apart by it.
void LogClaim(const Plug& plug, unsigned int interface, int result) {
  std::string what = interface == plug.model.layout().adb_interface
                         ? std::string("the ADB interface")
                         : "interface " + std::to_string(interface);
  Log("phone " + std::to_string(plug.slot + 1) + ": " + what +
      (result == 0 ? " claimed" : std::string(" refused: ") + std::strerror(-result)));
}

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  Plug& plug = *static_cast<Plug*>(user);
  auto id = reinterpret_cast<std::uint64_t>(client);
  gulong request = umockdev_ioctl_client_get_request(client);
  std::lock_guard<std::mutex> hold(lock);
  SweepClosed(plug);
  ClientState& state = StateOf(plug, client);
  int result = -ENOTTY;
  switch (request) {
    case USBDEVFS_SUBMITURB:
      result = Submit(plug, id, client);
      break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      UrbResult done;
      result = plug.model.Reap(id, &done);
      if (result == 0 && GiveUrb(plug, state, client, std::move(done))) {
        Settle(plug);
        Trace(plug, id, request, 0);
        return TRUE;
      }
      if (result == -EAGAIN && request == USBDEVFS_REAPURB) {
        state.reap_waiting = true;  // answered by Settle once a URB completes
        return TRUE;
      }
      if (result == 0) result = -EINVAL;
      break;
    }
    case USBDEVFS_DISCARDURB:
      result = plug.model.Discard(
          id, *reinterpret_cast<std::uint64_t*>(umockdev_ioctl_client_get_arg(client)->data));
      break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      UMockdevIoctlData* data = Resolve<unsigned int>(client);
      if (!data) {
        result = -EFAULT;
        break;
      }
      unsigned int interface = *reinterpret_cast<unsigned int*>(data->data);
      result = request == USBDEVFS_CLAIMINTERFACE ? plug.model.Claim(id, interface)
                                                  : plug.model.Release(id, interface);
      g_object_unref(data);
      if (request == USBDEVFS_CLAIMINTERFACE) LogClaim(plug, interface, result);
      break;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      UMockdevIoctlData* data = Resolve<usbdevfs_disconnect_claim>(client);
      if (!data) {
        result = -EFAULT;
        break;
      }
      unsigned int interface = reinterpret_cast<usbdevfs_disconnect_claim*>(data->data)->interface;
      result = plug.model.Claim(id, interface);
      g_object_unref(data);
      LogClaim(plug, interface, result);
      break;
    }
    case USBDEVFS_GET_CAPABILITIES: {
      if (!plug.model.plugged()) {
        result = -ENODEV;
        break;
      }
      UMockdevIoctlData* data = Resolve<std::uint32_t>(client);
      if (!data) {
        result = -EFAULT;
        break;
      }
      *reinterpret_cast<std::uint32_t*>(data->data) = kCapabilities;
      g_object_unref(data);
      result = 0;
      break;
    }
    case USBDEVFS_GETDRIVER:
      result = plug.model.plugged() ? -ENODATA : -ENODEV;  // no kernel driver is bound
      break;
    case USBDEVFS_IOCTL: {
      UMockdevIoctlData* data = Resolve<usbdevfs_ioctl>(client);
      if (!data) {
        result = -EFAULT;
        break;
      }
      int code = reinterpret_cast<usbdevfs_ioctl*>(data->data)->ioctl_code;
      g_object_unref(data);
      if (!plug.model.plugged())
        result = -ENODEV;
      else if (code == static_cast<int>(USBDEVFS_DISCONNECT))
        result = -ENODATA;  // no kernel driver to detach
      else if (code == static_cast<int>(USBDEVFS_CONNECT))
        result = 0;
      break;
    }
    case USBDEVFS_SETINTERFACE: {
      UMockdevIoctlData* data = Resolve<usbdevfs_setinterface>(client);
      if (!data) {
        result = -EFAULT;
        break;
      }
      auto* setting = reinterpret_cast<usbdevfs_setinterface*>(data->data);
      if (!plug.model.plugged())
        result = -ENODEV;
      else
        result =
            plug.model.layout().interfaces.count(static_cast<std::uint8_t>(setting->interface)) &&
                    setting->altsetting == 0
                ? 0
                : -EINVAL;
      g_object_unref(data);
      break;
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
      result = plug.model.plugged() ? 0 : -ENODEV;
      break;
    case USBDEVFS_GET_SPEED:
      result = !plug.model.plugged()     ? -ENODEV
               : plug.options.high_speed ? kUsbSpeedHigh
                                         : kUsbSpeedFull;
      break;
    case USBDEVFS_CONNECTINFO: {
      UMockdevIoctlData* data = Resolve<usbdevfs_connectinfo>(client);
      if (!data) {
        result = -EFAULT;
        break;
      }
      auto* info = reinterpret_cast<usbdevfs_connectinfo*>(data->data);
      info->devnum = static_cast<unsigned int>(plug.address);
      info->slow = 0;
      g_object_unref(data);
      result = plug.model.plugged() ? 0 : -ENODEV;
      break;
    }
    default:
      break;
  }
  Settle(plug);
  Trace(plug, id, request, result);
  Finish(client, result);
  return TRUE;
}

// A read of the node gives the descriptors, as usbfs's does.
gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  Plug& plug = *static_cast<Plug*>(user);
  std::vector<std::uint8_t> descriptors = phonelab::UsbPhoneDescriptors(plug.options);
  std::lock_guard<std::mutex> hold(lock);
  SweepClosed(plug);
  ClientState& state = StateOf(plug, client);
  if (!plug.model.plugged()) {
    Finish(client, -ENODEV);
    return TRUE;
  }
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::size_t left =
      state.read_offset < descriptors.size() ? descriptors.size() - state.read_offset : 0;
  std::size_t n = std::min(left, static_cast<std::size_t>(arg->data_len));
  std::memcpy(arg->data, descriptors.data() + state.read_offset, n);
  state.read_offset += n;
  Finish(client, static_cast<int>(n));
  return TRUE;
}

gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
  Finish(client, -EINVAL);
  return TRUE;
}

void OnClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  Plug& plug = *static_cast<Plug*>(user);
  std::lock_guard<std::mutex> hold(lock);
  SweepClosed(plug);
  StateOf(plug, client);
  if (bus.options.trace)
    Log("phone " + std::to_string(plug.slot + 1) + ": file " +
        FileName(reinterpret_cast<std::uint64_t>(client)) + " opened");
}

// ---- The lab side (main thread) ------------------------------------------------------------

void Unplug(int slot);
void PlugIn(int slot);

gboolean ReplugSoon(gpointer data) {
  int slot = GPOINTER_TO_INT(data);
  Unplug(slot);
  PlugIn(slot);
  return G_SOURCE_REMOVE;
}

gboolean OnLabWritable(gint, GIOCondition, gpointer user);

// Sends what the phone's ADB has to read; what the socket does not take now waits for it to
// become writable.
void WriteLab(Plug& plug) {
  while (!plug.to_lab.empty()) {
    ssize_t n = send(plug.lab, plug.to_lab.data(), plug.to_lab.size(), MSG_NOSIGNAL);
    if (n > 0) {
      plug.to_lab.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (!plug.to_lab.empty() && !plug.write_watch && !plug.gone)
    plug.write_watch = g_unix_fd_add(plug.lab, G_IO_OUT, OnLabWritable, &plug);
}

gboolean OnLabWritable(gint, GIOCondition, gpointer user) {
  Plug& plug = *static_cast<Plug*>(user);
  plug.write_watch = 0;
  WriteLab(plug);
  return G_SOURCE_REMOVE;
}

gboolean FlushToLab(gpointer) {
  std::vector<std::shared_ptr<Plug>> plugs;
  {
    std::lock_guard<std::mutex> hold(lock);
    bus.flush_queued = false;
    plugs = bus.plugged;
    for (const std::shared_ptr<Plug>& plug : plugs)
      if (plug) plug->to_lab += plug->model.TakeForPhone();
  }
  for (const std::shared_ptr<Plug>& plug : plugs)
    if (plug && plug->lab >= 0 && !plug->to_lab.empty()) WriteLab(*plug);
  return G_SOURCE_REMOVE;
}

gboolean OnLabReadable(gint fd, GIOCondition, gpointer user) {
  Plug& plug = *static_cast<Plug*>(user);
  std::uint8_t buffer[65536];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  bool broken = n <= 0;
  if (!broken) {
    std::lock_guard<std::mutex> hold(lock);
    SweepClosed(plug);  // no URB of a closed file takes what the phone sends
    broken = !plug.model.FromPhone(buffer, static_cast<std::size_t>(n));
    Settle(plug);
  }
  if (!broken) return G_SOURCE_CONTINUE;
  // The phone's ADB went away (the lab dropped the transport): the phone drops off the bus and
  // comes back, as one does whose ADB restarts.
  Log("phone " + std::to_string(plug.slot + 1) + ": the lab ended the connection");
  plug.read_watch = 0;
  g_idle_add(ReplugSoon, GINT_TO_POINTER(plug.slot));
  return G_SOURCE_REMOVE;
}

int ConnectLab() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(bus.options.lab_port);
  if (inet_pton(AF_INET, bus.options.lab_host.c_str(), &address.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// ---- The bus (main thread) ----------------------------------------------------------------

std::string DeviceDescription(const Plug& plug, const std::string& name, int minor) {
  const UsbPhoneOptions& o = plug.options;
  std::vector<std::uint8_t> descriptors = phonelab::UsbPhoneDescriptors(o);
  std::string text = "P: " + plug.syspath.substr(4) + "\n";
  text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
  text += "E: DEVNAME=" + plug.devnode + "\n";
  text += "E: BUSNUM=001\nE: DEVNUM=" + ThreeDigits(plug.address) + "\n";
  text += "E: MAJOR=" + std::to_string(kUsbMajor) + "\nE: MINOR=" + std::to_string(minor) + "\n";
  text += "E: PRODUCT=4b56/adb/100\nE: TYPE=0/0/0\n";
  text += "E: ID_SERIAL_SHORT=" + o.serial + "\n";
  text += "A: busnum=1\nA: devnum=" + std::to_string(plug.address) + "\n";
  text += "A: dev=" + std::to_string(kUsbMajor) + ":" + std::to_string(minor) + "\n";
  text += "A: devpath=" + name.substr(2) + "\n";
  text += std::string("A: speed=") + (o.high_speed ? "480" : "12") + "\n";
  text += "A: bConfigurationValue=1\nA: bNumConfigurations=1\n";
  text += "A: bNumInterfaces=" + std::to_string(phonelab::LayoutOf(o).interfaces.size()) + "\n";
  text += "A: bDeviceClass=00\nA: idVendor=4b56\nA: idProduct=0adb\nA: maxchild=0\n";
  text += "A: manufacturer=Kavlen Lab\nA: product=" + o.product + "\nA: serial=" + o.serial + "\n";
  text += "H: descriptors=" + Hex(descriptors) + "\n";
  return text;
}

UsbPhoneOptions PhoneOptions(int slot) {
  UsbPhoneOptions options = bus.options.phone;
  if (slot > 0) {
    std::string& serial = options.serial;
    if (!serial.empty() && serial.back() >= '0' && serial.back() <= '9') serial.pop_back();
    serial += std::to_string(slot + 1);
  }
  return options;
}

void PlugIn(int slot) {
  if (bus.plugged[static_cast<std::size_t>(slot)]) return;
  int address = bus.next_address++;
  if (address > 127) {
    Log("no device addresses left on the bus");
    return;
  }
  auto plug = std::make_shared<Plug>(slot, address, PhoneOptions(slot));
  std::string name = "1-" + std::to_string(slot + 1);
  plug->syspath = std::string(kSysBus) + "/" + name;
  plug->devnode = "/dev/bus/usb/001/" + ThreeDigits(address);
  int minor = address - 1;

  // The node first, as a FIFO that is not ready, before anyone learns of the device.
  std::string node = bus.root + plug->devnode;
  g_mkdir_with_parents((bus.root + "/dev/bus/usb/001").c_str(), 0755);
  unlink(node.c_str());
  if (mkfifo(node.c_str(), 0666) != 0 ||
      (plug->fifo = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
    Log("cannot make the node " + node + ": " + std::strerror(errno));
    return;
  }
  fcntl(plug->fifo, F_SETPIPE_SZ, 4096);  // one page: a single byte makes it full
  plug->ready = true;
  SetReady(*plug, false);

  plug->handler = umockdev_ioctl_base_new();
  g_signal_connect(plug->handler, "handle-ioctl", G_CALLBACK(OnIoctl), plug.get());
  g_signal_connect(plug->handler, "handle-read", G_CALLBACK(OnRead), plug.get());
  g_signal_connect(plug->handler, "handle-write", G_CALLBACK(OnWrite), plug.get());
  g_signal_connect(plug->handler, "client-connected", G_CALLBACK(OnClientConnected), plug.get());
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(bus.testbed, plug->devnode.c_str(), plug->handler, &error)) {
    Log(std::string("cannot attach to ") + plug->devnode + ": " + error->message);
    g_clear_error(&error);
    return;
  }

  plug->lab = ConnectLab();
  if (plug->lab < 0)
    Log("phone " + std::to_string(slot + 1) + ": the lab does not answer; its ADB stays silent");

  {
    std::lock_guard<std::mutex> hold(lock);
    bus.plugged[static_cast<std::size_t>(slot)] = plug;
  }
  bus.all.push_back(plug);
  if (!umockdev_testbed_add_from_string(bus.testbed, DeviceDescription(*plug, name, minor).c_str(),
                                        &error)) {
    Log(std::string("cannot add the device: ") + error->message);
    g_clear_error(&error);
  }
  if (plug->lab >= 0)
    plug->read_watch = g_unix_fd_add(plug->lab, G_IO_IN, OnLabReadable, plug.get());
  Log("plugged " + name + " as " + plug->devnode + ", serial " + plug->options.serial);
}

void Unplug(int slot) {
  std::shared_ptr<Plug> plug;
  {
    std::lock_guard<std::mutex> hold(lock);
    plug = std::move(bus.plugged[static_cast<std::size_t>(slot)]);
    if (!plug) return;
    plug->model.Unplug();
    Settle(*plug);
  }
  umockdev_testbed_uevent(bus.testbed, plug->syspath.c_str(), "remove");
  umockdev_testbed_remove_device(bus.testbed, plug->syspath.c_str());
  plug->gone = true;
  if (plug->read_watch) g_source_remove(plug->read_watch);
  if (plug->write_watch) g_source_remove(plug->write_watch);
  plug->read_watch = plug->write_watch = 0;
  if (plug->lab >= 0) close(plug->lab);
  plug->lab = -1;
  Log("unplugged 1-" + std::to_string(slot + 1) + " (" + plug->devnode + ")");
}

void Command(const std::string& line) {
  if (line == "unplug") {
    for (int slot = 0; slot < bus.options.phones; ++slot) Unplug(slot);
  } else if (line == "plug") {
    for (int slot = 0; slot < bus.options.phones; ++slot) PlugIn(slot);
  } else if (line == "replug") {
    for (int slot = 0; slot < bus.options.phones; ++slot) Unplug(slot);
    for (int slot = 0; slot < bus.options.phones; ++slot) PlugIn(slot);
  } else if (line == "stop") {
    g_main_loop_quit(bus.loop);
  } else if (!line.empty()) {
    Log("unknown command: " + line);
  }
}

std::string control_pending;

gboolean OnControl(gint fd, GIOCondition, gpointer) {
  char buffer[256];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) control_pending.append(buffer, n);
  std::size_t end;
  while ((end = control_pending.find('\n')) != std::string::npos) {
    std::string line = control_pending.substr(0, end);
    control_pending.erase(0, end + 1);
    Command(line);
  }
  return G_SOURCE_CONTINUE;
}

gboolean OnStopSignal(gpointer) {
  g_main_loop_quit(bus.loop);
  return G_SOURCE_CONTINUE;
}
gboolean OnReplugSignal(gpointer) {
  Command("replug");
  return G_SOURCE_CONTINUE;
}
gboolean OnUnplugSignal(gpointer) {
  Command("unplug");
  return G_SOURCE_CONTINUE;
}

bool ParseLab(const std::string& text, Options* options) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  options->lab_host = text.substr(0, colon);
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end || port < 1 || port > 65535) return false;
  options->lab_port = static_cast<std::uint16_t>(port);
  in_addr probe{};
  return inet_pton(AF_INET, options->lab_host.c_str(), &probe) == 1;
}

// 0: go on; else the exit code.
int ParseOptions(int argc, char** argv, Options* options) {
  static const option kLong[] = {
      {"lab", required_argument, nullptr, 'l'},
      {"phones", required_argument, nullptr, 'n'},
      {"unplugged", no_argument, nullptr, 'u'},
      {"no-adb", no_argument, nullptr, 'a'},
      {"mtp-first", no_argument, nullptr, 'm'},
      {"full-speed", no_argument, nullptr, 'f'},
      {"serial", required_argument, nullptr, 's'},
      {"control", required_argument, nullptr, 'c'},
      {"trace", no_argument, nullptr, 't'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    switch (c) {
      case 'l':
        if (!ParseLab(optarg, options)) {
          std::fprintf(stderr, "usb-sim: --lab takes IPV4:PORT\n");
          return 2;
        }
        break;
      case 'n': {
        char* end = nullptr;
        long n = std::strtol(optarg, &end, 10);
        if (*end || n < 1 || n > 8) {
          std::fprintf(stderr, "usb-sim: --phones takes 1 to 8\n");
          return 2;
        }
        options->phones = static_cast<int>(n);
        break;
      }
      case 'u':
        options->plugged = false;
        break;
      case 'a':
        options->phone.adb = false;
        break;
      case 'm':
        options->phone.mtp_first = true;
        break;
      case 'f':
        options->phone.high_speed = false;
        break;
      case 's':
        options->phone.serial = optarg;
        if (options->phone.serial.empty() || options->phone.serial.size() > 64) {
          std::fprintf(stderr, "usb-sim: --serial takes 1 to 64 characters\n");
          return 2;
        }
        break;
      case 'c':
        options->control = optarg;
        break;
      case 't':
        options->trace = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return -1;
      default:
        std::fputs(kUsage, stderr);
        return 2;
    }
  }
  if (optind < argc || options->lab_host.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return 0;
}

// The test bed works only from inside umockdev's preload: start again under it.
void EnterPreload(char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload && std::strstr(preload, "libumockdev-preload")) return;
  std::string value = kPreload;
  if (preload && *preload) value += std::string(":") + preload;
  setenv("LD_PRELOAD", value.c_str(), 1);
  execv("/proc/self/exe", argv);
  std::fprintf(stderr, "usb-sim: cannot start again under %s: %s\n", kPreload,
               std::strerror(errno));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int code = ParseOptions(argc, argv, &options); code != 0) return code < 0 ? 0 : code;
  EnterPreload(argv);
  bus.options = options;
  bus.plugged.resize(static_cast<std::size_t>(options.phones));
  bus.testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(bus.testbed);
  bus.root = root;
  g_free(root);
  // Every other node's ioctls would go to umockdev's catch-all, which fails them all: without
  // it, a program's TUN device and sockets keep the kernel's own answers.
  unlink((bus.root + "/ioctl/_default").c_str());

  std::vector<std::uint8_t> hub = phonelab::RootHubDescriptors();
  std::string hub_text = std::string("P: ") + (kSysBus + 4) +
                         "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                         "E: DEVNAME=/dev/bus/usb/001/001\nE: BUSNUM=001\nE: DEVNUM=001\n"
                         "A: busnum=1\nA: devnum=1\nA: dev=189:0\nA: speed=480\n"
                         "A: bConfigurationValue=1\nA: bNumConfigurations=1\nA: bDeviceClass=09\n"
                         "A: maxchild=8\nH: descriptors=" +
                         Hex(hub) + "\n";
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(bus.testbed, hub_text.c_str(), &error)) {
    std::fprintf(stderr, "usb-sim: cannot add the root hub: %s\n", error->message);
    return 1;
  }

  bus.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, OnStopSignal, nullptr);
  g_unix_signal_add(SIGTERM, OnStopSignal, nullptr);
  g_unix_signal_add(SIGUSR1, OnReplugSignal, nullptr);
  g_unix_signal_add(SIGUSR2, OnUnplugSignal, nullptr);
  int control = -1;
  if (!options.control.empty()) {
    // Opened for writing too, so that a writer closing it is no end of input.
    control = open(options.control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (control < 0) {
      std::fprintf(stderr, "usb-sim: cannot open %s: %s\n", options.control.c_str(),
                   std::strerror(errno));
      return 1;
    }
    g_unix_fd_add(control, G_IO_IN, OnControl, nullptr);
  }

  Log("testbed " + bus.root);
  if (options.plugged)
    for (int slot = 0; slot < options.phones; ++slot) PlugIn(slot);
  Log("ready");
  g_main_loop_run(bus.loop);

  for (int slot = 0; slot < options.phones; ++slot) Unplug(slot);
  Log("stopped");
  // The test bed's folder goes with it; the plugs' handlers stay to the end of the process.
  g_object_unref(bus.testbed);
  return 0;
}
