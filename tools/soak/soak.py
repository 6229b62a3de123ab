#!/usr/bin/env python3
"""Kavlen under mixed load and repeated faults, link by link (run by tools/soak/soak.sh).

It runs in the computer's network namespace, which tools/soak/soak.sh made with the phone's
namespace beside it and the internet server in the phone's. For each link and mode it starts the
phone's side and Kavlen, then for the time given keeps up to 50 real clients busy through Kavlen
(downloads and uploads checked byte by byte and by SHA-256, curl downloads, long-lived
connections exchanging requests and answers, UDP requests, iperf3 bursts, bursts of short
connections) while faults are injected on a schedule drawn from the seed. Every transfer ends in
exactly one of:

  completed exactly     every byte as the server sent it or received it
  failed cleanly        the client saw an error or a reset (a UDP request: no answer came)
  reset by the client   the client reset it itself, as a fault of the schedule
  corrupted             bytes that differ, or a clean end short of the whole
  hung                  no progress for 60 s while the link was up
  cut at the end        still open when the run's time and its grace were over

At the end of each run it prints one table, and it exits with 1 when any run saw a corrupted or
hung transfer, a link that did not come back, Kavlen ending other than when told to, a usage
history that did not carry on, or Kavlen's descriptors or threads (or its memory, past a bound)
growing from the start to the end.

The same seed draws the same schedule: the load's kinds, sizes and pauses and the faults' kinds
and gaps (what the machine's timing does with them differs from run to run).
"""
import argparse
import asyncio
import fcntl
import hashlib
import json
import math
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import termios
import time

SERVER = "203.0.113.10"
HTTP_PORT = 80
ADAPTER = "vepna"  # Kavlen's adapter in the computer's namespace
UDP_PORT = 7
ADB_ADDRESS = "198.18.0.2"
ADB_PORT = 5555
HOST_ADDRESS = "192.168.25.100"

MAX_AT_ONCE = 50  # connections at once, iperf3's streams and its control connection included
HANG_SECONDS = 60.0  # no progress for this long while the link is up: hung
RECOVERY_BOUND = 120.0  # a link not up again this long after a fault has not come back
EXIT_BOUND = 30.0  # Kavlen told to exit must have ended by then
SETTLE_BOUND = 30.0  # at the end, Kavlen's descriptors and threads must be back by then
MIN_SIZE, MAX_SIZE = 1_000, 20_000_000
CHUNK = 65536
STALL_SECONDS = 30.0  # a reader that stalls
PHONE_PAUSE_SECONDS = 10.0  # the phone that stops reading
# Kavlen's resident memory may grow from the start to the end by at most this much: the relay's
# bound for bytes waiting for the computer (4 MiB) and its spill for stalled readers (32 MiB),
# which the allocator may keep once used, and room for SQLite and the threads' stacks.
MEMORY_GROWTH_BOUND_KIB = 48 * 1024

OUTCOMES = ["completed", "failed", "client_reset", "corrupted", "hung", "cut"]
OUTCOME_TITLES = ["completed exactly", "failed cleanly", "reset by the client", "corrupted",
                  "hung", "cut at the end"]
KINDS = ["download", "curl", "upload", "exchange", "short", "udp", "iperf3"]
KIND_TITLES = {
    "download": "download (1 kB-20 MB)",
    "curl": "curl download (1 kB-20 MB)",
    "upload": "upload (1 kB-20 MB)",
    "exchange": "long-lived exchange",
    "short": "short connection",
    "udp": "UDP request/answer",
    "iperf3": "iperf3 burst",
}

FAULT_TITLES = {
    "app-quits": "phone app quits",
    "relay-closed": "relay stream closed (CLSE)",
    "transport-reset": "ADB transport reset (TCP RST)",
    "usb-unplug": "USB unplugged and plugged in",
    "phone-killed": "phone side killed and started again",
    "phone-stops-reading": "phone stops reading 10 s",
    "client-reset": "a client resets mid-transfer",
    "reader-stall": "a reader stalls 30 s",
    "kavlen-restart": "kavlen exits and starts again",
    "channel-closed": "Desktop Manager closes the channel",
    "bb-unplug": "BlackBerry unplugged and plugged in",
    "bb-app-quits": "BlackBerry app quits and starts again",
    "bt-drop": "Bluetooth connection dropped",
    "simulator-restart": "simulator killed and started again",
    # (on the WIDCOMM way, Kavlen ends with the Bluetooth service and is started again)
}
# Nominal time each fault takes, for drawing a schedule that fits the run.
FAULT_SECONDS = {"phone-stops-reading": 15, "reader-stall": 45, "kavlen-restart": 8,
                 "phone-killed": 8, "simulator-restart": 8}

ANDROID_UP = {"Kavlened to Android.", "Connected to Android"}
RUNS = {
    # name: (title, link, options)
    "android-tcp": ("Android, ADB over TCP, default mode", "android-tcp", []),
    "android-tcp-throughput": ("Android, ADB over TCP, --throughput", "android-tcp",
                               ["--throughput"]),
    "android-usb": ("Android, USB (emulated bus), default mode", "android-usb", []),
    "android-usb-throughput": ("Android, USB (emulated bus), --throughput", "android-usb",
                               ["--throughput"]),
    "blackberry": ("BlackBerry over USB (Desktop Manager)", "blackberry", []),
    "bluetooth-widcomm": ("BlackBerry over Bluetooth, WIDCOMM stack (serial port)",
                          "bluetooth-widcomm", []),
    "bluetooth-socket": ("BlackBerry over Bluetooth, socket stack", "bluetooth-socket", []),
}
LINK_FAULTS = {
    "android-tcp": ["app-quits", "relay-closed", "transport-reset", "phone-killed",
                    "phone-stops-reading", "client-reset", "reader-stall", "kavlen-restart"],
    "android-usb": ["app-quits", "relay-closed", "transport-reset", "usb-unplug", "phone-killed",
                    "phone-stops-reading", "client-reset", "reader-stall", "kavlen-restart"],
    "blackberry": ["channel-closed", "bb-unplug", "bb-app-quits", "simulator-restart",
                   "phone-stops-reading", "client-reset", "reader-stall", "kavlen-restart"],
    "bluetooth-widcomm": ["bt-drop", "simulator-restart", "phone-stops-reading", "client-reset",
                          "reader-stall", "kavlen-restart"],
    "bluetooth-socket": ["bt-drop", "simulator-restart", "phone-stops-reading", "client-reset",
                         "reader-stall", "kavlen-restart"],
}
LINK_UP = {
    "android-tcp": ANDROID_UP,
    "android-usb": ANDROID_UP,
    "blackberry": {"Connected to BlackBerry"},
    "bluetooth-widcomm": {"Connected to Kavlen", "Connected to BlackBerry"},
    "bluetooth-socket": {"Connected to device over Bluetooth", "Connected to BlackBerry"},
}
# Faults after which the link must go down and come up again.
LINK_DROPS = {"app-quits", "relay-closed", "transport-reset", "usb-unplug", "phone-killed",
              "kavlen-restart", "channel-closed", "bb-unplug", "bb-app-quits", "bt-drop",
              "simulator-restart"}

COUNTERS = re.compile(r"^Packets Sent: (\d+), Packets Received: (\d+), "
                      r"Data Sent \(MB\): ([0-9.]+), Data Received \(MB\): ([0-9.]+)")


def now():
    return time.monotonic()


def log_size(rng, low=MIN_SIZE, high=MAX_SIZE):
    """A size between low and high, even on a logarithmic scale: most small, some large."""
    return int(math.exp(rng.uniform(math.log(low), math.log(high))))


class HarnessError(Exception):
    """The soak itself could not go on (a process of the lab did not start)."""


class Corrupted(Exception):
    """What the client received is not what was sent, or ended cleanly short of the whole."""


class Problems(list):
    def __init__(self, note):
        super().__init__()
        self.note = note

    def add(self, text):
        print("  PROBLEM: " + text, flush=True)
        self.note("PROBLEM: " + text)
        self.append(text)


# ---- Processes ---------------------------------------------------------------------------------

class Process:
    """A process this soak started, in a session of its own, so that it ends with its children."""

    def __init__(self, name, argv, log_path, env=None):
        self.name = name
        self.log_path = log_path
        with open(log_path, "ab") as log:
            self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                          stderr=subprocess.STDOUT, env=env,
                                          start_new_session=True)
        self.pid = self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def signal(self, number):
        if self.running():
            os.kill(self.pid, number)

    def signal_group(self, number):
        try:
            os.killpg(self.pid, number)
        except ProcessLookupError:
            pass

    async def wait(self, seconds):
        """The exit status, or None when it still runs after `seconds`."""
        end = now() + seconds
        while self.running() and now() < end:
            await asyncio.sleep(0.05)
        return self.popen.poll()

    async def stop(self, kill_now=False):
        """Ends the process and whatever else runs in its session."""
        if self.running():
            if not kill_now:
                self.signal_group(signal.SIGCONT)
                self.signal_group(signal.SIGTERM)
                await self.wait(5)
            self.signal_group(signal.SIGKILL)
            await self.wait(5)
        else:
            self.signal_group(signal.SIGKILL)  # what it left behind in its session
        return self.popen.poll()


async def wait_for_text(path, text, seconds):
    end = now() + seconds
    while now() < end:
        try:
            with open(path, "rb") as f:
                if text.encode() in f.read():
                    return True
        except FileNotFoundError:
            pass
        await asyncio.sleep(0.05)
    return False


def write_control(path, line):
    """One line to a control FIFO, without waiting for a reader that is not there."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as e:
        return str(e)
    try:
        os.write(fd, (line + "\n").encode())
    finally:
        os.close(fd)
    return None


def make_fifo(path):
    if not os.path.exists(path):
        os.mkfifo(path)
    return path


def figures(pid):
    """Kavlen's resident memory (KiB), open descriptors and threads."""
    try:
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return {"rss": rss, "fds": len(os.listdir(f"/proc/{pid}/fd")),
                "threads": len(os.listdir(f"/proc/{pid}/task"))}
    except (OSError, StopIteration):
        return None


def child_named(pid, name):
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                for child in f.read().split():
                    with open(f"/proc/{child}/comm") as c:
                        if c.read().strip() == name:
                            return int(child)
    except OSError:
        pass
    return None


# ---- The link as Kavlen shows it -----------------------------------------------------------------

class Link:
    """Follows Kavlen's status lines: whether the link is up, since when, and its counters."""

    def __init__(self, up_texts):
        self.up_texts = up_texts
        self.up = False
        self.intervals = []  # [start, end] of each time the link was up; end None while up
        self.ups = 0
        self.downs = 0
        self.counters = None
        self.path = None
        self.offset = 0
        self.partial = b""

    def follow(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.counters = None

    def set(self, up):
        if up == self.up:
            return
        self.up = up
        if up:
            self.ups += 1
            self.intervals.append([now(), None])
        else:
            self.downs += 1
            self.intervals[-1][1] = now()

    def up_seconds_since(self, start):
        t = now()
        total = 0.0
        for begin, end in reversed(self.intervals):
            end = t if end is None else end
            if end <= start:
                break
            total += end - max(begin, start)
        return total

    def poll(self):
        if not self.path:
            return
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return
        self.offset += len(data)
        lines = (self.partial + data).split(b"\n")
        self.partial = lines.pop()
        for raw in lines:
            line = raw.decode(errors="replace").rstrip("\r")
            if line.startswith("Status: "):
                self.set(line[len("Status: "):] in self.up_texts)
            else:
                m = COUNTERS.match(line)
                if m:
                    self.counters = (int(m.group(1)), int(m.group(2)))

    async def watch(self):
        while True:
            self.poll()
            await asyncio.sleep(0.05)

    async def wait_until(self, condition, seconds):
        end = now() + seconds
        while not condition():
            if now() >= end:
                return False
            await asyncio.sleep(0.05)
        return True


# ---- Transfers ---------------------------------------------------------------------------------

class Transfer:
    def __init__(self, soak, kind, what):
        self.soak = soak
        self.kind = kind
        self.what = what
        self.started = now()
        self.last_progress = self.started
        self.paused = False
        self.outcome = None
        self.task = None
        self.process = None
        self.probe = None  # called every second by the watchdog; may count progress
        self.sock = None  # the client's socket, described when the transfer hangs
        soak.count(kind, "started")
        soak.active.add(self)

    def progress(self):
        self.last_progress = now()

    def pause(self):
        self.paused = True

    def resume(self):
        self.paused = False
        self.progress()

    def end(self, outcome, note=""):
        if self.outcome:
            return
        self.outcome = outcome
        self.soak.active.discard(self)
        self.soak.count(self.kind, outcome)
        if outcome in ("corrupted", "hung"):
            self.soak.problems.add(f"{self.kind} {self.what}: {outcome}: {note}")
        elif note:
            self.soak.note(f"{self.kind} {self.what}: {outcome}: {note}")

    def cancel(self):
        if self.process and self.process.returncode is None:
            try:
                self.process.kill()
            except ProcessLookupError:
                pass
        if self.task:
            self.task.cancel()


def send_queue_bytes(sock):
    """Bytes the kernel still holds to send on a TCP socket: unsent or not yet acknowledged."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def describe_hung_socket(sock):
    """Where a hung connection's bytes wait, for the report: the client's send queue, its TCP
    state as the kernel sees it, and how many packets the adapter dropped."""
    if sock is None or sock.fileno() < 0:
        return ""
    parts = []
    try:
        port = sock.getsockname()[1]
        parts.append(f"client port {port}, {send_queue_bytes(sock)} bytes in its send queue")
        ss = subprocess.run(["ss", "-tinH", f"sport = :{port}"], capture_output=True, text=True,
                            timeout=5).stdout
        parts.append("ss: " + " ".join(ss.split()))
    except (OSError, subprocess.SubprocessError) as e:
        parts.append(f"socket not described: {e}")
    try:
        with open(f"/sys/class/net/{ADAPTER}/statistics/tx_dropped") as f:
            parts.append(f"the adapter dropped {f.read().strip()} packets so far")
    except OSError:
        pass
    return " (" + "; ".join(parts) + ")"


def abort(writer):
    """Closes with a reset: SO_LINGER with no time, as a client that gives up abruptly."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def read_head(reader, t):
    """The answer's head and what came after it; None when the stream ended first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = await reader.read(CHUNK)
        if not chunk:
            return None, data
        t.progress()
        data += chunk
        if len(data) > 65536:
            raise Corrupted("an answer head of more than 64 KiB")
    head, _, rest = data.partition(b"\r\n\r\n")
    return head, rest


class Soak:
    """One link in one mode: the phone's side, Kavlen, the load, the faults and the figures."""

    def __init__(self, args, name, seed, seconds):
        self.args = args
        self.name = name
        self.title, self.link_kind, self.kavlen_options = RUNS[name]
        self.seed = seed
        self.seconds = seconds
        self.dir = os.path.join(args.lab_dir, "soak", name)
        os.makedirs(self.dir, exist_ok=True)
        self.bin = args.bin
        self.link = Link(LINK_UP[self.link_kind])
        self.problems = Problems(self.note)
        self.notes = open(os.path.join(self.dir, "soak.log"), "a")
        self.t0 = now()
        self.table = {k: {o: 0 for o in ["started"] + OUTCOMES} for k in KINDS}
        self.faults = {}
        self.recoveries = []
        self.active = set()
        self.free = MAX_AT_ONCE
        self.free_changed = asyncio.Condition()
        self.stopping = False
        self.kavlen = None  # the Process of Kavlen, or of its PID namespace on the USB bus
        self.kavlen_pid = None
        self.kavlen_runs = 0
        self.kavlen_expected_end = False
        self.phone = None
        self.bus = None
        self.bed = None
        self.start_figures = None
        self.end_figures = None
        self.peak_rss = 0
        self.iperf_runs = 0
        self.iperf_running = False
        self.exchanges = 0
        self.history = (0, 0)
        self.tasks = []
        self.env = dict(os.environ,
                        XDG_DATA_HOME=os.path.join(self.dir, "data"),
                        XDG_RUNTIME_DIR=os.path.join(self.dir, "run"),
                        KAVLEN_SERVICE_ROOT=os.path.join(args.lab_dir, "services"),
                        ANDROID_USER_HOME=os.path.join(self.dir, "android"))
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.lab_control = make_fifo(os.path.join(self.dir, "phone-control"))
        self.bus_control = make_fifo(os.path.join(self.dir, "usb-control"))
        self.sim_control = make_fifo(os.path.join(self.dir, "sim-control"))
        self.dm_socket = os.path.join(self.dir, "desktop-manager")
        self.bt_socket = os.path.join(self.dir, "bluetooth")
        self.starts = {}

    # ---- bookkeeping

    def count(self, kind, outcome):
        self.table[kind][outcome] += 1

    def note(self, text):
        self.notes.write(f"{now() - self.t0:8.1f} {text}\n")
        self.notes.flush()

    def log_path(self, name):
        n = self.starts.get(name, 0) + 1
        self.starts[name] = n
        return os.path.join(self.dir, f"{name}-{n}.log")

    # ---- the phone's side

    def in_phone(self, argv):
        return ["ip", "netns", "exec", self.args.phone_ns] + argv

    async def start_phone(self):
        """The phone's side of this link, up to its first "listening"."""
        b = self.bin
        if self.link_kind.startswith("android"):
            relay = [os.path.join(b, "app-sandbox"), "--",
                     os.path.join(self.args.build, "phone", "x86_64", "kavlen-relay")]
            argv = [os.path.join(b, "phone-lab"), "--address", ADB_ADDRESS, "--port",
                    str(ADB_PORT), "--quiet", "--control", self.lab_control, "--"] + relay
            ready = "phone-lab: listening"
        elif self.link_kind == "blackberry":
            argv = [os.path.join(b, "desktop-manager-sim"), "--socket", self.dm_socket, "--tun",
                    "bbphone", "--control", self.sim_control]
            ready = "listening"
        else:
            stack = self.link_kind.split("-")[1]
            argv = [os.path.join(b, "bluetooth-sim"), "--socket", self.bt_socket, "--tun",
                    "btphone", "--stack", stack, "--control", self.sim_control]
            ready = "listening"
        path = self.log_path("phone")
        self.phone = Process("phone", self.in_phone(argv), path)
        if not await wait_for_text(path, ready, 30):
            raise HarnessError(f"the phone's side did not start (see {path})")
        if not self.link_kind.startswith("android"):
            # The phone application's TUN device: the computer's address is routed through it.
            tun = "bbphone" if self.link_kind == "blackberry" else "btphone"
            ns = self.args.phone_ns
            subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw",
                            f"net.ipv6.conf.{tun}.disable_ipv6=1"], check=False)
            subprocess.run(["ip", "-n", ns, "link", "set", tun, "up"], check=True)
            subprocess.run(["ip", "-n", ns, "route", "replace", HOST_ADDRESS + "/32", "dev", tun],
                           check=True)

    async def start_bus(self):
        path = self.log_path("usb")
        argv = [os.path.join(self.bin, "usb-sim"), "--lab", f"{ADB_ADDRESS}:{ADB_PORT}",
                "--control", self.bus_control]
        self.bus = Process("usb", argv, path)
        if not await wait_for_text(path, "usb-sim: ready", 30):
            raise HarnessError(f"the USB bus did not start (see {path})")
        with open(path) as f:
            self.bed = next(line.split(" ", 2)[2].strip() for line in f
                            if line.startswith("usb-sim: testbed "))

    # ---- Kavlen

    def kavlen_argv(self):
        k = os.path.join(self.bin, "kavlen")
        options = ["--no-terminal"] + self.kavlen_options
        if self.link_kind == "android-tcp":
            return [k, "--connection", "android-usb", "--device", f"{ADB_ADDRESS}:{ADB_PORT}"] + options
        if self.link_kind == "android-usb":
            # Kavlen ends every process named adb it sees: a PID namespace of its own.
            return ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "env",
                    f"UMOCKDEV_DIR={self.bed}", "LD_PRELOAD=libumockdev-preload.so.0",
                    k, "--connection", "android-usb"] + options
        if self.link_kind == "blackberry":
            return [k, "--connection", "blackberry-usb", "--desktop-manager", self.dm_socket] + options
        return [k, "--connection", "blackberry-bluetooth", "--bluetooth-lab", self.bt_socket,
                "--bluetooth-device", "1"] + options

    async def start_kavlen(self):
        path = self.log_path("kavlen")
        self.link.follow(path)
        self.kavlen = Process("kavlen", self.kavlen_argv(), path, env=self.env)
        self.kavlen_runs += 1
        self.kavlen_expected_end = False
        self.kavlen_pid = self.kavlen.pid
        if self.link_kind == "android-usb":
            self.kavlen_pid = None
            for _ in range(200):
                self.kavlen_pid = child_named(self.kavlen.pid, "kavlen")
                if self.kavlen_pid:
                    break
                await asyncio.sleep(0.05)
            if not self.kavlen_pid:
                raise HarnessError("Kavlen did not start on the USB bus")
        ups = self.link.ups
        if not await self.link.wait_until(lambda: self.link.ups > ups, RECOVERY_BOUND):
            raise HarnessError(f"Kavlen's link did not come up (see {path})")

    def read_history(self):
        out = subprocess.run([os.path.join(self.bin, "kavlen"), "history"], env=self.env,
                             capture_output=True, text=True, timeout=30).stdout
        sent = re.search(r"^Packets Sent: (\d+)$", out, re.M)
        received = re.search(r"^Packets Received: (\d+)$", out, re.M)
        if not sent or not received:
            self.problems.add("kavlen history did not give the packet counts: " + out.strip())
            return None
        return int(sent.group(1)), int(received.group(1))

    async def stop_kavlen(self, why="SIGINT"):
        """SIGINT, as closing the window (or, with another `why`, an end Kavlen comes to itself,
        which the caller expected): Kavlen must end with 0 and add its run to the history."""
        self.kavlen_expected_end = True
        before = self.history
        counters = self.link.counters
        if why == "SIGINT":
            os.kill(self.kavlen_pid, signal.SIGINT)
        self.link.set(False)
        code = await self.kavlen.wait(EXIT_BOUND)
        if code is None:
            self.problems.add(f"kavlen did not end within {EXIT_BOUND:.0f} s of {why}")
            await self.kavlen.stop(kill_now=True)
        elif code != 0:
            self.problems.add(f"kavlen ended with {code} after {why}")
        counters = self.link.counters or counters
        after = self.read_history()
        if after is None:
            return
        grown = (after[0] - before[0], after[1] - before[1])
        if counters and (grown[0] < counters[0] or grown[1] < counters[1]):
            self.problems.add(f"the usage history grew by {grown} packets (sent, received), "
                              f"less than the run's own {counters}")
        elif grown[1] <= 0:
            self.problems.add("the usage history did not carry on: no packets received were added")
        self.history = after

    async def watch_kavlen(self):
        """Kavlen must end only when told to; if it ends otherwise, it is started again."""
        while True:
            await asyncio.sleep(0.2)
            if self.kavlen and not self.kavlen_expected_end and not self.kavlen.running():
                code = self.kavlen.popen.returncode
                self.problems.add(f"kavlen ended on its own with {code} "
                                  f"(see {self.kavlen.log_path})")
                self.link.set(False)
                self.kavlen_expected_end = True
                self.history = self.read_history() or self.history
                await self.start_kavlen()

    async def sample(self):
        while True:
            f = figures(self.kavlen_pid) if self.kavlen_pid else None
            if f:
                self.peak_rss = max(self.peak_rss, f["rss"])
            await asyncio.sleep(1)

    # ---- the load

    async def take(self, slots, until):
        async with self.free_changed:
            try:
                await asyncio.wait_for(self.free_changed.wait_for(lambda: self.free >= slots),
                                       max(0.01, until - now()))
            except asyncio.TimeoutError:
                return False
            self.free -= slots
            return True

    async def give(self, slots):
        async with self.free_changed:
            self.free += slots
            self.free_changed.notify_all()

    def spawn(self, coroutine, slots):
        async def run():
            try:
                await coroutine
            finally:
                await self.give(slots)
        task = asyncio.ensure_future(run())
        self.tasks.append(task)
        return task

    async def generate(self, until):
        """Starts transfers until `until`, drawn from the seed, at most MAX_AT_ONCE at once."""
        rng = random.Random(f"{self.seed}:{self.name}:load")
        kinds = ["download", "curl", "upload", "exchange", "short", "udp", "iperf3"]
        weights = [30, 10, 20, 6, 8, 10, 3]
        for _ in range(1_000_000):
            if now() >= until:
                break
            kind = rng.choices(kinds, weights)[0]
            seed = rng.getrandbits(64)
            size = log_size(rng)
            gap = rng.expovariate(4.0)  # a quarter of a second on average
            if kind == "download":
                await self.launch(1, until, self.download(size), kind)
            elif kind == "curl":
                await self.launch(1, until, self.curl(size), kind)
            elif kind == "upload":
                await self.launch(1, until, self.upload(size, seed), kind)
            elif kind == "exchange" and self.exchanges < 10:
                self.exchanges += 1
                await self.launch(1, until, self.exchange(seed), kind)
            elif kind == "short":
                await self.launch(8, until, self.short_burst(seed), kind)
            elif kind == "udp":
                await self.launch(0, until, self.udp_burst(seed), kind)
            elif kind == "iperf3" and not self.iperf_running:
                streams = 1 + seed % 4
                self.iperf_running = True
                await self.launch(streams + 1, until, self.iperf(seed, streams), kind)
            await asyncio.sleep(gap)

    async def launch(self, slots, until, coroutine, kind):
        if slots and not await self.take(slots, until):
            coroutine.close()
            if kind == "iperf3":
                self.iperf_running = False
            if kind == "exchange":
                self.exchanges -= 1
            return
        self.spawn(coroutine, slots)

    async def guarded(self, t, body):
        """Runs one transfer's body, turning what the client saw into its outcome."""
        t.task = asyncio.current_task()
        try:
            await body
        except asyncio.CancelledError:
            t.end("cut", "cancelled")
        except (ConnectionError, OSError) as e:
            t.end("failed", f"{type(e).__name__}: {e}")
        except Corrupted as e:
            t.end("corrupted", str(e))
        finally:
            if not t.outcome:
                t.end("failed", "ended without an outcome")

    async def download(self, size, stall_at=None, reset_at=None, kind="download"):
        what = f"GET /blob/{size}"
        if stall_at is not None:
            what += f", stalling {STALL_SECONDS:.0f} s at byte {stall_at}"
        if reset_at is not None:
            what += f", reset by the client at byte {reset_at}"
        t = Transfer(self, kind, what)
        await self.guarded(t, self.download_body(t, size, stall_at, reset_at))

    async def download_body(self, t, size, stall_at, reset_at):
        reader, writer = await asyncio.open_connection(SERVER, HTTP_PORT)
        t.sock = writer.get_extra_info("socket")
        try:
            t.progress()
            writer.write(b"GET /blob/%d HTTP/1.0\r\n\r\n" % size)
            head, body = await read_head(reader, t)
            if head is None:
                raise Corrupted(f"a clean end before the answer's head ({len(body)} bytes)")
            if not head.startswith(b"HTTP/1.0 200 ") or b"Content-Length: %d\r" % size not in head + b"\r":
                raise Corrupted(f"an answer head that is not the server's: {head[:80]!r}")
            digest = hashlib.sha256()
            got = 0
            blob = self.args.blob
            data = body
            while True:
                if data:
                    if got + len(data) > size:
                        raise Corrupted(f"{got + len(data) - size} bytes past the end of {size}")
                    if blob[got:got + len(data)] != data:
                        first = next(i for i in range(len(data)) if data[i] != blob[got + i])
                        raise Corrupted(f"byte {got + first} of {size} differs")
                    digest.update(data)
                    got += len(data)
                    t.progress()
                if got == size:
                    break
                if reset_at is not None and got >= reset_at:
                    abort(writer)
                    t.end("client_reset")
                    return
                if stall_at is not None and got >= stall_at:
                    stall_at = None
                    t.pause()
                    await asyncio.sleep(STALL_SECONDS)
                    t.resume()
                data = await reader.read(CHUNK)
                if not data:
                    raise Corrupted(f"a clean end after {got} of {size} bytes")
            if digest.digest() != hashlib.sha256(blob[:size]).digest():
                raise Corrupted("SHA-256 differs")
            # Every byte came: then the server's close, as an end of stream (or a reset).
            try:
                extra = await reader.read(CHUNK)
                if extra:
                    raise Corrupted(f"{len(extra)} bytes past the end of {size}")
            except ConnectionError:
                pass
            t.end("completed")
        finally:
            writer.close()

    async def curl(self, size):
        t = Transfer(self, "curl", f"curl http://{SERVER}/blob/{size}")
        await self.guarded(t, self.curl_body(t, size))

    async def curl_body(self, t, size):
        t.process = await asyncio.create_subprocess_exec(
            "curl", "-sS", "-N", f"http://{SERVER}/blob/{size}", stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE)
        blob = self.args.blob
        got = 0
        bad = None
        digest = hashlib.sha256()
        try:
            while True:
                data = await t.process.stdout.read(CHUNK)
                if not data:
                    break
                t.progress()
                if bad is None:
                    if got + len(data) > size:
                        bad = f"{got + len(data) - size} bytes past the end of {size}"
                    elif blob[got:got + len(data)] != data:
                        first = next(i for i in range(len(data)) if data[i] != blob[got + i])
                        bad = f"byte {got + first} of {size} differs"
                digest.update(data)
                got += len(data)
            error = (await t.process.stderr.read()).decode(errors="replace").strip()
            code = await t.process.wait()
        finally:
            if t.process.returncode is None:
                t.process.kill()
                await t.process.wait()
        if bad:
            raise Corrupted(bad)
        if code == 0:
            if got != size or digest.digest() != hashlib.sha256(blob[:size]).digest():
                raise Corrupted(f"curl ended well with {got} of {size} bytes")
            t.end("completed")
        elif code in (18, 52):
            # 18: the connection ended cleanly with bytes outstanding; 52: nothing at all came.
            raise Corrupted(f"curl {code} after {got} of {size} bytes: {error}")
        else:
            t.end("failed", f"curl {code} after {got} of {size} bytes: {error}")

    async def upload(self, size, seed, reset_at=None):
        what = f"POST /upload of {size} bytes"
        if reset_at is not None:
            what += f", reset by the client at byte {reset_at}"
        t = Transfer(self, "upload", what)
        await self.guarded(t, self.upload_body(t, size, seed, reset_at))

    async def upload_body(self, t, size, seed, reset_at):
        reader, writer = await asyncio.open_connection(SERVER, HTTP_PORT)
        sock = t.sock = writer.get_extra_info("socket")
        unsent = [None]

        def probe():
            # Bytes still in the socket's send queue: the kernel sending them is progress.
            try:
                queued = send_queue_bytes(sock)
            except OSError:
                return
            if unsent[0] is not None and queued < unsent[0]:
                t.progress()
            unsent[0] = queued
        t.probe = probe
        try:
            t.progress()
            writer.write(b"POST /upload HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
                         b"Content-Length: %d\r\n\r\n" % size)
            rng = random.Random(seed)
            digest = hashlib.sha256()
            sent = 0
            while sent < size:
                chunk = rng.randbytes(min(CHUNK, size - sent))
                digest.update(chunk)
                writer.write(chunk)
                await writer.drain()
                sent += len(chunk)
                t.progress()
                if reset_at is not None and sent >= reset_at:
                    abort(writer)
                    t.end("client_reset")
                    return
            answer = b""
            while len(answer) < 65536:
                data = await reader.read(CHUNK)
                if not data:
                    break
                t.progress()
                answer += data
            head, _, body = answer.partition(b"\r\n\r\n")
            expected = b"%s %d\n" % (digest.hexdigest().encode(), size)
            if not head:
                raise Corrupted("a clean end without the server's answer")
            if body != expected:
                raise Corrupted(f"the server read {body.strip()!r} of {size} bytes sent")
            t.end("completed")
        finally:
            writer.close()

    async def exchange(self, seed):
        rng = random.Random(seed)
        seconds = rng.uniform(20, 120)
        t = Transfer(self, "exchange", f"GET /talk for {seconds:.0f} s")
        try:
            await self.guarded(t, self.exchange_body(t, rng, seconds))
        finally:
            self.exchanges -= 1

    async def exchange_body(self, t, rng, seconds):
        reader, writer = await asyncio.open_connection(SERVER, HTTP_PORT)
        t.sock = writer.get_extra_info("socket")
        try:
            t.progress()
            writer.write(b"GET /talk HTTP/1.0\r\n\r\n")
            head, pending = await read_head(reader, t)
            if head is None or not head.startswith(b"HTTP/1.0 200 "):
                raise Corrupted(f"no answer head to /talk: {head!r}")
            end = now() + seconds
            blob = self.args.blob
            exchanges = 0
            while now() < end and not self.stopping:
                t.pause()
                await asyncio.sleep(min(rng.uniform(0.1, 5.0), max(0.0, end - now())))
                t.resume()
                if self.stopping:
                    break
                up = log_size(rng, 1, 65536)
                down = log_size(rng, 1, 262144)
                payload = rng.randbytes(up)
                writer.write(b"%d %d\n" % (up, down) + payload)
                await writer.drain()
                t.progress()
                line_end = -1
                while line_end < 0:
                    line_end = pending.find(b"\n")
                    if line_end < 0:
                        data = await reader.read(CHUNK)
                        if not data:
                            raise Corrupted(f"a clean end in exchange {exchanges + 1}")
                        t.progress()
                        pending += data
                        if len(pending) > 4096 and pending.find(b"\n") < 0:
                            raise Corrupted("an answer line of more than 4 KiB")
                line, pending = pending[:line_end], pending[line_end + 1:]
                expected = b"%s %d" % (hashlib.sha256(payload).hexdigest().encode(), up)
                if line != expected:
                    raise Corrupted(f"exchange {exchanges + 1}: the server read {line[:80]!r}")
                while len(pending) < down:
                    data = await reader.read(CHUNK)
                    if not data:
                        raise Corrupted(f"a clean end in exchange {exchanges + 1}'s answer")
                    t.progress()
                    pending += data
                answer, pending = pending[:down], pending[down:]
                if answer != blob[:down]:
                    raise Corrupted(f"exchange {exchanges + 1}: the answer's bytes differ")
                if pending:
                    raise Corrupted(f"exchange {exchanges + 1}: bytes nobody asked for")
                exchanges += 1
            writer.write_eof()
            t.progress()
            rest = await reader.read(CHUNK)
            if rest:
                raise Corrupted(f"{len(rest)} bytes after the last exchange")
            t.what += f", {exchanges} exchanges"
            t.end("completed")
        finally:
            writer.close()

    async def short_burst(self, seed):
        """A burst of short connections, up to 8 at once, each a small download."""
        rng = random.Random(seed)
        sizes = [rng.randint(1, 4096) for _ in range(rng.randint(5, 40))]
        gate = asyncio.Semaphore(8)

        async def one(size):
            async with gate:
                await self.download(size, kind="short")
        await asyncio.gather(*(one(s) for s in sizes))

    async def udp_burst(self, seed):
        """Datagrams echoed by the server; each must come back whole, or not at all."""
        rng = random.Random(seed)
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setblocking(False)
        waiting = {}
        try:
            sock.connect((SERVER, UDP_PORT))
            for _ in range(rng.randint(1, 20)):
                ident = rng.getrandbits(64)
                payload = struct.pack("!Q", ident) + rng.randbytes(rng.randint(0, 1392))
                t = Transfer(self, "udp", f"datagram of {len(payload)} bytes")
                waiting[ident] = (t, payload)
                try:
                    await loop.sock_sendall(sock, payload)
                except OSError as e:
                    del waiting[ident]
                    t.end("failed", str(e))
            # UDP promises nothing: what has not come back after 5 s is lost.
            end = now() + 5
            while waiting and now() < end:
                try:
                    data = await asyncio.wait_for(loop.sock_recv(sock, 65536), end - now())
                except asyncio.TimeoutError:
                    break
                except OSError:
                    continue
                if len(data) < 13 or not data.startswith(b"echo:"):
                    self.problems.add(f"a UDP answer that is no echo: {data[:40]!r}")
                    continue
                ident = struct.unpack("!Q", data[5:13])[0]
                if ident not in waiting:
                    self.problems.add("a UDP answer to no datagram waiting (or a second one)")
                    continue
                t, payload = waiting.pop(ident)
                if data[5:] == payload:
                    t.end("completed")
                else:
                    t.end("corrupted", f"the echo of {len(payload)} bytes differs")
            for t, _ in waiting.values():
                t.end("failed", "no answer within 5 s")
        finally:
            sock.close()
            for t, _ in waiting.values():
                t.end("cut")

    async def iperf(self, seed, streams):
        rng = random.Random(seed)
        seconds = rng.randint(1, 5)
        reverse = rng.random() < 0.5
        self.iperf_runs += 1
        port = 5201 + self.iperf_runs % 40
        t = Transfer(self, "iperf3", f"iperf3 {'-R ' if reverse else ''}-t {seconds} -P {streams}"
                                     f" on port {port}")
        server = None
        try:
            path = self.log_path("iperf3-server")
            server = Process("iperf3-server", self.in_phone(
                ["iperf3", "-s", "-1", "-B", SERVER, "-p", str(port), "--forceflush"]), path)
            if not await wait_for_text(path, "Server listening", 10):
                t.end("cut", "the iperf3 server did not start")
                return
            await self.guarded(t, self.iperf_body(t, port, seconds, reverse, streams))
        finally:
            self.iperf_running = False
            if server:
                await server.stop()

    async def iperf_body(self, t, port, seconds, reverse, streams):
        argv = ["iperf3", "-c", SERVER, "-p", str(port), "-t", str(seconds), "-P", str(streams),
                "-i", "1", "-f", "m", "--forceflush", "--connect-timeout", "5000"]
        if reverse:
            argv.append("-R")
        t.process = await asyncio.create_subprocess_exec(
            *argv, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
        last = ""
        try:
            while True:
                line = await t.process.stdout.readline()
                if not line:
                    break
                text = line.decode(errors="replace").strip()
                if text:
                    last = text
                # An interval's line with bytes moved is progress.
                m = re.search(r"sec\s+([0-9.]+) ([KMG]?)Bytes", text)
                if m and float(m.group(1)) > 0:
                    t.progress()
            code = await t.process.wait()
        finally:
            if t.process.returncode is None:
                t.process.kill()
                await t.process.wait()
        if code == 0:
            t.end("completed")
        else:
            t.end("failed", f"iperf3 {code}: {last}")

    async def watchdog(self):
        while True:
            await asyncio.sleep(1)
            for t in list(self.active):
                if t.probe:
                    t.probe()
                if t.paused or t.outcome:
                    continue
                if self.link.up_seconds_since(t.last_progress) >= HANG_SECONDS:
                    t.end("hung", f"no progress for {HANG_SECONDS:.0f} s while the link was up"
                                  f"{describe_hung_socket(t.sock)}")
                    t.cancel()

    # ---- faults

    def plan_faults(self):
        """The faults' kinds and the gaps before them, drawn from the seed to fit the run."""
        rng = random.Random(f"{self.seed}:{self.name}:faults")
        kinds = [k for k in LINK_FAULTS[self.link_kind]
                 if not self.args.faults or k in self.args.faults]
        plan = []
        clock = 0.0
        low, high = min(30.0, max(2.0, 0.03 * self.seconds)), min(30.0, max(3.0, 0.1 * self.seconds))
        for _ in range(1000):
            gap = rng.uniform(low, high)
            roll = rng.random()
            extra = rng.random()
            clock += gap
            fitting = [k for k in kinds
                       if clock + FAULT_SECONDS.get(k, 4) <= self.seconds
                       and (k != "kavlen-restart" or clock < self.seconds / 2)]
            if not fitting:
                break
            kind = fitting[int(roll * len(fitting))]
            plan.append((gap, kind, extra))
            clock += FAULT_SECONDS.get(kind, 4)
        return plan

    async def run_faults(self, until):
        for gap, kind, extra in self.plan_faults():
            await asyncio.sleep(gap)
            if now() >= until:
                break
            await self.inject(kind, extra)

    async def restart_phone(self):
        await self.phone.stop(kill_now=True)
        await self.start_phone()
        if self.link_kind == "android-usb":
            # The phone came back: its ADB answers again once it is plugged in again.
            write_control(self.bus_control, "replug")

    async def inject(self, kind, extra):
        self.faults[kind] = self.faults.get(kind, 0) + 1
        self.note(f"fault: {kind}")
        t0 = now()
        ups, downs = self.link.ups, self.link.downs
        if kind == "app-quits":
            write_control(self.lab_control, "quit")
        elif kind == "relay-closed":
            write_control(self.lab_control, "clse")
        elif kind == "transport-reset":
            write_control(self.lab_control, "reset")
        elif kind == "usb-unplug":
            write_control(self.bus_control, "unplug")
            await asyncio.sleep(0.5 + 2.5 * extra)
            write_control(self.bus_control, "plug")
        elif kind == "simulator-restart" and self.link_kind == "bluetooth-widcomm":
            # The WIDCOMM way holds its link for the whole run: the system's Bluetooth service
            # going away ends Kavlen, as it should, and the user starts it again.
            self.kavlen_expected_end = True
            await self.restart_phone()
            await self.stop_kavlen(why="the Bluetooth service went away")
            await self.start_kavlen()
        elif kind in ("phone-killed", "simulator-restart"):
            await self.restart_phone()
        elif kind == "phone-stops-reading":
            self.phone.signal(signal.SIGSTOP)
            await asyncio.sleep(PHONE_PAUSE_SECONDS)
            self.phone.signal(signal.SIGCONT)
        elif kind == "client-reset":
            size = log_size(random.Random(extra), 200_000, MAX_SIZE)
            at = int(size * (0.1 + 0.8 * extra))
            if extra < 0.5:
                await self.launch(1, now() + 30, self.download(size, reset_at=at), "download")
            else:
                await self.launch(1, now() + 30, self.upload(size, int(extra * 2**32), reset_at=at),
                                  "upload")
        elif kind == "reader-stall":
            size = log_size(random.Random(extra), 1_000_000, MAX_SIZE)
            await self.launch(1, now() + 30, self.download(size, stall_at=int(size * extra * 0.9)),
                              "download")
        elif kind == "kavlen-restart":
            await self.stop_kavlen()
            await self.start_kavlen()
        elif kind == "channel-closed":
            write_control(self.sim_control, "close")
        elif kind == "bb-unplug":
            write_control(self.sim_control, "unplug")
            await asyncio.sleep(0.5 + 2.5 * extra)
            write_control(self.sim_control, "plug")
        elif kind == "bb-app-quits":
            write_control(self.sim_control, "app-quit")
            await asyncio.sleep(0.5 + 2.5 * extra)
            write_control(self.sim_control, "app-start")
        elif kind == "bt-drop":
            write_control(self.sim_control, "drop")
        if kind in LINK_DROPS:
            if not await self.link.wait_until(lambda: self.link.downs > downs, 30):
                self.problems.add(f"{FAULT_TITLES[kind]}: the link never went down")
                return
            if not await self.link.wait_until(lambda: self.link.ups > ups and self.link.up,
                                              RECOVERY_BOUND):
                self.problems.add(f"{FAULT_TITLES[kind]}: the link was not up again within "
                                  f"{RECOVERY_BOUND:.0f} s")
                return
            self.recoveries.append((now() - t0, kind))
            self.note(f"link up again {now() - t0:.1f} s after {kind}")
        elif not self.link.up:
            # The fault took the link down on its way: it must come back all the same.
            if await self.link.wait_until(lambda: self.link.up, RECOVERY_BOUND):
                self.recoveries.append((now() - t0, kind))
            else:
                self.problems.add(f"{FAULT_TITLES[kind]}: the link was not up again within "
                                  f"{RECOVERY_BOUND:.0f} s")

    # ---- the run

    async def warm_up(self):
        """A first download, upload and datagram, so that what Kavlen makes once is made."""
        for _ in range(3):
            await self.download(100_000)
            await self.upload(100_000, 1)
            await self.udp_burst(1)
        for k in KINDS:  # not counted in the tables
            self.table[k] = {o: 0 for o in ["started"] + OUTCOMES}

    async def settle(self):
        """Waits (at most SETTLE_BOUND) until Kavlen's descriptors and threads are back."""
        end = now() + SETTLE_BOUND
        f = figures(self.kavlen_pid)
        while f and now() < end and (f["fds"] > self.start_figures["fds"] or
                                     f["threads"] > self.start_figures["threads"]):
            await asyncio.sleep(0.25)
            f = figures(self.kavlen_pid)
        return f

    async def run(self):
        self.t0 = now()
        print(f"== {self.title}: {self.seconds:.0f} s, seed {self.seed}", flush=True)
        helpers = []
        try:
            await self.start_phone()
            if self.link_kind == "android-usb":
                await self.start_bus()
            helpers.append(asyncio.ensure_future(self.link.watch()))
            await self.start_kavlen()
            await self.warm_up()
            self.start_figures = await self.settle_start()
            helpers += [asyncio.ensure_future(self.watch_kavlen()),
                        asyncio.ensure_future(self.sample()),
                        asyncio.ensure_future(self.watchdog())]
            until = now() + self.seconds
            faults = asyncio.ensure_future(self.run_faults(until))
            await self.generate(until)
            await faults
            # A grace for what is still moving, then the rest is cut.
            self.stopping = True
            grace = min(90.0, max(3.0, 0.2 * self.seconds))
            end = now() + grace
            while self.active and now() < end:
                await asyncio.sleep(0.1)
            for t in list(self.active):
                t.end("cut", f"still open after the {grace:.0f} s grace")
                t.cancel()
            await asyncio.gather(*self.tasks, return_exceptions=True)
            self.end_figures = await self.settle()
            for h in helpers[1:]:
                h.cancel()
            await self.stop_kavlen()
        except HarnessError as e:
            self.problems.add(str(e))
        finally:
            for h in helpers:
                h.cancel()
            for t in list(self.active):
                t.cancel()
            await asyncio.gather(*self.tasks, return_exceptions=True)
            if self.kavlen and self.kavlen.running():
                self.kavlen_expected_end = True
                await self.kavlen.stop()
            for p in (self.bus, self.phone):
                if p:
                    await p.stop()
        self.check_figures()
        return self.result()

    async def settle_start(self):
        """Kavlen's figures once the warm-up's connections have ended: two readings a second
        apart with the same descriptors and threads."""
        end = now() + SETTLE_BOUND
        previous = figures(self.kavlen_pid)
        while previous and now() < end:
            await asyncio.sleep(1)
            f = figures(self.kavlen_pid)
            if f and (f["fds"], f["threads"]) == (previous["fds"], previous["threads"]):
                return f
            previous = f
        if not previous:
            raise HarnessError("Kavlen's figures could not be read")
        return previous

    def check_figures(self):
        s, e = self.start_figures, self.end_figures
        if not s or not e:
            if s:
                self.problems.add("Kavlen's figures at the end could not be read")
            return
        if e["fds"] > s["fds"]:
            self.problems.add(f"kavlen's open descriptors grew from {s['fds']} to {e['fds']}")
        if e["threads"] > s["threads"]:
            self.problems.add(f"kavlen's threads grew from {s['threads']} to {e['threads']}")
        if e["rss"] - s["rss"] > MEMORY_GROWTH_BOUND_KIB:
            self.problems.add(f"kavlen's resident memory grew from {s['rss']} KiB to "
                              f"{e['rss']} KiB, past the bound of {MEMORY_GROWTH_BOUND_KIB} KiB")

    def result(self):
        return {
            "name": self.name, "title": self.title, "seconds": self.seconds, "seed": self.seed,
            "transfers": self.table, "faults": self.faults,
            "longest_recovery": max(self.recoveries, default=(None, None)),
            "recoveries": len(self.recoveries),
            "start": self.start_figures, "end": self.end_figures, "peak_rss": self.peak_rss,
            "kavlen_runs": self.kavlen_runs, "problems": list(self.problems),
        }


# ---- The report --------------------------------------------------------------------------------

def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def table(r):
    lines = [f"#### {r['title']}: {r['seconds'] / 60:g} min, seed {r['seed']}", ""]
    lines.append("| transfers | started | " + " | ".join(OUTCOME_TITLES) + " |")
    lines.append("|---" * (len(OUTCOMES) + 2) + "|")
    total = {o: 0 for o in ["started"] + OUTCOMES}
    for k in KINDS:
        row = r["transfers"][k]
        for o in total:
            total[o] += row[o]
        lines.append(f"| {KIND_TITLES[k]} | {row['started']} | " +
                     " | ".join(str(row[o]) for o in OUTCOMES) + " |")
    lines.append("| **all** | **" + str(total["started"]) + "** | " +
                 " | ".join(f"**{total[o]}**" for o in OUTCOMES) + " |")
    lines.append("")
    faults = ", ".join(f"{FAULT_TITLES[k]} {n}" for k, n in sorted(r["faults"].items()))
    lines.append(f"Faults injected ({sum(r['faults'].values())}): {faults or 'none'}.")
    seconds, kind = r["longest_recovery"]
    if seconds is not None:
        lines.append(f"Longest time from a fault to the link up again: {seconds:.1f} s "
                     f"({FAULT_TITLES[kind]}), over {r['recoveries']} recoveries.")
    s, e = r["start"], r["end"]
    if s and e:
        lines.append(f"kavlen at the start / at the end: resident memory {mib(s['rss'])} / "
                     f"{mib(e['rss'])} (peak {mib(r['peak_rss'])}), open descriptors "
                     f"{s['fds']} / {e['fds']}, threads {s['threads']} / {e['threads']}; "
                     f"{r['kavlen_runs']} kavlen process(es).")
    if r["problems"]:
        lines.append("")
        lines += [f"- PROBLEM: {p}" for p in r["problems"]]
    lines.append("")
    return "\n".join(lines)


async def main():
    # Ended from outside (SIGTERM, SIGINT): what this soak started is ended on the way out.
    task = asyncio.current_task()
    loop = asyncio.get_running_loop()
    for number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(number, task.cancel)
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--lab-dir", required=True)
    parser.add_argument("--phone-ns", required=True)
    parser.add_argument("--minutes", type=float, default=5)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--runs", default=" ".join(RUNS))
    parser.add_argument("--report")
    parser.add_argument("--faults", default="",
                        help="only these kinds of fault, where a link has them")
    args = parser.parse_args()
    args.bin = os.path.join(args.build, "bin")
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 10**9)
    runs = args.runs.split()
    args.faults = set(args.faults.split())
    unknown = args.faults - set(FAULT_TITLES)
    if unknown:
        sys.exit(f"unknown faults {' '.join(sorted(unknown))}; the faults: {' '.join(FAULT_TITLES)}")
    for name in runs:
        if name not in RUNS:
            sys.exit(f"unknown run {name}; the runs: {' '.join(RUNS)}")
    print(f"soak: seed {seed} ({args.minutes:g} min per link and mode; SOAK_SEED={seed} draws "
          f"the same schedule again)", flush=True)
    args.blob = subprocess.run([os.path.join(args.bin, "internet-server"), "--blob", str(MAX_SIZE)],
                               check=True, capture_output=True).stdout
    results = []
    for name in runs:
        soak = Soak(args, name, seed, args.minutes * 60)
        result = await soak.run()
        results.append(result)
        print(table(result), flush=True)
    report = "\n".join(table(r) for r in results)
    if args.report:
        with open(args.report, "w") as f:
            f.write(report)
    with open(os.path.join(args.lab_dir, "soak", "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    failed = [r["name"] for r in results if r["problems"]]
    if failed:
        print(f"soak: FAILED in {' '.join(failed)} (seed {seed})")
        return 1
    print(f"soak: passed, seed {seed}")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
