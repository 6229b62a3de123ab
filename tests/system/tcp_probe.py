#!/usr/bin/env python3
"""Peers that misbehave on purpose, for the system test, driven through Linux's own TCP stack.

  tcp_probe.py half-close HOST PORT SIZE PHONE_LOG SECONDS
      Asks HOST:PORT for /blob/SIZE with a small receive buffer and stops reading, so the
      answer piles up in the relay's queue; once the phone program logs that the server closed
      this connection (or after 5 s, when flow control holds the server back), half-closes
      (shutdown for writing) and reads the rest. Prints the body's SHA-256 and length.
  tcp_probe.py request-then-half-close HOST PORT SIZE SECONDS
      Asks HOST:PORT for /blob/SIZE and half-closes at once, before any of the answer came;
      then reads it all. Prints the body's SHA-256 and length.
  tcp_probe.py upload-to-end HOST PORT SIZE SECONDS
      Posts SIZE random bytes to /upload without a length, so that the server reads to the end
      of the stream, and half-closes; the server's answer (SHA-256 and length of what it read)
      comes only after that. Prints the answer, then the SHA-256 and length of what was sent.
  tcp_probe.py bare-rst SOURCE SPORT DEST DPORT SEQ
      Sends one TCP segment with only RST set (as Linux answers a segment for a closed socket).
  tcp_probe.py exchange HOST PORT ANSWER UPLOAD SECONDS
      Asks HOST:PORT for POST /exchange/ANSWER and uploads UPLOAD random bytes on the same
      connection before it reads anything of the answer, which meanwhile waits in the relay.
      Then reads the answer to its end. Prints the answer's SHA-256 and length; fails unless
      the server's closing line names the SHA-256 and length of what was uploaded.
  tcp_probe.py paused HOST PORT SIZE READY RESUME SECONDS [RCVBUF]
      Asks for /blob/SIZE, reads its first 64 KiB and stops reading: the rest piles up behind
      this reader's shut window. Creates the file READY, waits (at most SECONDS) for the file
      RESUME, then reads the rest. Prints the body's SHA-256 and length.
  tcp_probe.py drain-pause HOST PORT SIZE PHONE_LOG PAUSE SECONDS
      Asks for /blob/SIZE with a small receive buffer and reads slowly; once the phone program
      logs that the server closed the connection (so the rest drains from the relay's queue), stops
      reading for PAUSE seconds, then reads the rest. Prints the body's SHA-256 and length.
  tcp_probe.py get HOST PORT SIZE RCVBUF SECONDS
      Asks for /blob/SIZE with SO_RCVBUF set to RCVBUF before connecting (a small window) and
      reads it all. Prints the body's SHA-256 and length.
"""
import hashlib
import os
import socket
import struct
import sys
import time


def half_close(host, port, size, phone_log, seconds):
    deadline = time.monotonic() + seconds
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    s.settimeout(seconds)
    s.connect((host, port))
    local_port = s.getsockname()[1]
    s.sendall(b"GET /blob/%d HTTP/1.0\r\n\r\n" % size)
    received = s.recv(1024)
    # The server has sent everything and closed once the phone program says so; by then the
    # rest of the answer waits in the relay, behind this reader's closed window. On the
    # flow-controlled stream the phone reads the server only as far as the connection's window,
    # so the server cannot finish before the reader reads: then the window's worth waits in the
    # relay, and the reader half-closes after a few seconds.
    mark = (":%d %d: closed by the remote end" % (port, local_port)).encode()
    settle = min(deadline, time.monotonic() + 5)
    while time.monotonic() < settle:
        with open(phone_log, "rb") as log:
            if mark in log.read():
                break
        time.sleep(0.05)
    s.shutdown(socket.SHUT_WR)
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        received += chunk
    head, _, body = received.partition(b"\r\n\r\n")
    print(hashlib.sha256(body).hexdigest(), len(body))


def connect(host, port, seconds, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(seconds)
    s.connect((host, port))
    return s


def read_to_end(s, received=b""):
    chunks = [received]
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def print_body(received):
    head, _, body = received.partition(b"\r\n\r\n")
    print(hashlib.sha256(body).hexdigest(), len(body))
    return body


def exchange(host, port, answer, upload, seconds):
    s = connect(host, port, seconds)
    data = os.urandom(upload)
    s.sendall(b"POST /exchange/%d HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % (answer, upload))
    s.sendall(data)
    head, _, body = read_to_end(s).partition(b"\r\n\r\n")
    print(hashlib.sha256(body[:answer]).hexdigest(), len(body[:answer]))
    expected = ("%s %d\n" % (hashlib.sha256(data).hexdigest(), upload)).encode()
    if body[answer:] != expected:
        sys.exit("the server received something else: %r" % body[answer:][:80])


def paused(host, port, size, ready, resume, seconds, rcvbuf):
    s = connect(host, port, seconds, rcvbuf)
    s.sendall(b"GET /blob/%d HTTP/1.0\r\n\r\n" % size)
    received = b""
    while len(received) < 65536:
        chunk = s.recv(65536 - len(received))
        if not chunk:
            break
        received += chunk
    open(ready, "w").close()
    deadline = time.monotonic() + seconds
    while not os.path.exists(resume):
        if time.monotonic() > deadline:
            sys.exit("never told to resume")
        time.sleep(0.05)
    print_body(read_to_end(s, received))


def drain_pause(host, port, size, phone_log, pause, seconds):
    s = connect(host, port, seconds, 8192)
    local_port = s.getsockname()[1]
    s.sendall(b"GET /blob/%d HTTP/1.0\r\n\r\n" % size)
    mark = (":%d %d: closed by the remote end" % (port, local_port)).encode()
    deadline = time.monotonic() + seconds
    received = b""
    while True:
        with open(phone_log, "rb") as log:
            if mark in log.read():
                break
        if time.monotonic() > deadline:
            sys.exit("the phone program never saw the server close")
        received += s.recv(4096)
        time.sleep(0.05)
    # The reader pauses while the rest waits in the relay for its window.
    time.sleep(pause)
    print_body(read_to_end(s, received))


def get(host, port, size, rcvbuf, seconds):
    s = connect(host, port, seconds, rcvbuf)
    s.sendall(b"GET /blob/%d HTTP/1.0\r\n\r\n" % size)
    print_body(read_to_end(s))


def request_then_half_close(host, port, size, seconds):
    s = socket.create_connection((host, port), timeout=seconds)
    s.sendall(b"GET /blob/%d HTTP/1.0\r\n\r\n" % size)
    s.shutdown(socket.SHUT_WR)
    head, _, body = read_to_end(s).partition(b"\r\n\r\n")
    print(hashlib.sha256(body).hexdigest(), len(body))


def upload_to_end(host, port, size, seconds):
    body = os.urandom(size)
    s = socket.create_connection((host, port), timeout=seconds)
    s.sendall(b"POST /upload HTTP/1.0\r\n\r\n" + body)
    s.shutdown(socket.SHUT_WR)
    head, _, answer = read_to_end(s).partition(b"\r\n\r\n")
    print(answer.decode().strip())
    print(hashlib.sha256(body).hexdigest(), len(body))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def bare_rst(source, sport, dest, dport, seq):
    header = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, 5 << 4, 0x04, 0, 0, 0)
    pseudo = socket.inet_aton(source) + socket.inet_aton(dest) + struct.pack("!BBH", 0, 6, 20)
    header = header[:16] + struct.pack("!H", checksum(pseudo + header)) + header[18:]
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_TCP)
    raw.bind((source, 0))
    raw.sendto(header, (dest, 0))


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "half-close":
        half_close(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], float(sys.argv[6]))
    elif len(sys.argv) == 7 and sys.argv[1] == "exchange":
        exchange(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]))
    elif len(sys.argv) in (8, 9) and sys.argv[1] == "paused":
        paused(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6],
               float(sys.argv[7]), int(sys.argv[8]) if len(sys.argv) == 9 else None)
    elif len(sys.argv) == 8 and sys.argv[1] == "drain-pause":
        drain_pause(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], float(sys.argv[6]),
                    float(sys.argv[7]))
    elif len(sys.argv) == 7 and sys.argv[1] == "get":
        get(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]))
    elif len(sys.argv) == 6 and sys.argv[1] == "request-then-half-close":
        request_then_half_close(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    elif len(sys.argv) == 6 and sys.argv[1] == "upload-to-end":
        upload_to_end(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    elif len(sys.argv) == 7 and sys.argv[1] == "bare-rst":
        bare_rst(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
    else:
        sys.exit(__doc__)


main()
