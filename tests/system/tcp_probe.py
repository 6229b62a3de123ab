#!/usr/bin/env python3
"""Peers that misbehave on purpose, for the system test, driven through Linux's own TCP stack.

  tcp_probe.py half-close HOST PORT SIZE PHONE_LOG SECONDS
      Asks HOST:PORT for /blob/SIZE with a small receive buffer and stops reading, so the
      answer piles up in the relay's queue; once the phone program logs that the server closed
      this connection, half-closes (shutdown for writing) and reads the rest. Prints the body's
      SHA-256 and length.
  tcp_probe.py request-then-half-close HOST PORT SIZE SECONDS
      Asks HOST:PORT for /blob/SIZE and half-closes at once, before any of the answer came;
      then reads it all. Prints the body's SHA-256 and length.
  tcp_probe.py upload-to-end HOST PORT SIZE SECONDS
      Posts SIZE random bytes to /upload without a length, so that the server reads to the end
      of the stream, and half-closes; the server's answer (SHA-256 and length of what it read)
      comes only after that. Prints the answer, then the SHA-256 and length of what was sent.
  tcp_probe.py bare-rst SOURCE SPORT DEST DPORT SEQ
      Sends one TCP segment with only RST set (as Linux answers a segment for a closed socket).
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
    # The server has sent everything and closed once the phone lab says so; by then the rest
    # of the answer waits in the relay, behind this reader's closed window.
    mark = (":%d %d: closed by the remote end" % (port, local_port)).encode()
    while True:
        with open(phone_log, "rb") as log:
            if mark in log.read():
                break
        if time.monotonic() > deadline:
            sys.exit("the phone lab never saw the server close")
        time.sleep(0.05)
    s.shutdown(socket.SHUT_WR)
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        received += chunk
    head, _, body = received.partition(b"\r\n\r\n")
    print(hashlib.sha256(body).hexdigest(), len(body))


def read_to_end(s):
    received = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return received
        received += chunk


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
    elif len(sys.argv) == 6 and sys.argv[1] == "request-then-half-close":
        request_then_half_close(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    elif len(sys.argv) == 6 and sys.argv[1] == "upload-to-end":
        upload_to_end(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    elif len(sys.argv) == 7 and sys.argv[1] == "bare-rst":
        bare_rst(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
    else:
        sys.exit(__doc__)


main()
