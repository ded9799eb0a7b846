"""A pairing-socket client that frames like a browser's native messaging: a 4-byte length in the
machine's byte order, then the JSON bytes.

usage: pairing_client.py SOCKET BYTES_FILE REPLIES MODE
  Sends the bytes of BYTES_FILE as they are (the caller frames them), then prints each of REPLIES
  reply bodies on a line of its own as "reply <body>". MODE "keep" stops there; "eof" then waits
  for the service to close the connection and prints "eof" (or "open" after 10 s); "shut-eof"
  half-closes its own side after sending, then does the same.
"""
import socket
import struct
import sys


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        try:
            chunk = sock.recv(n - len(data))
        except ConnectionResetError:
            # Closed by the service with bytes of ours unread.
            return None
        if not chunk:
            return None
        data += chunk
    return data


def main():
    path, bytes_file, replies, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.connect(path)
    with open(bytes_file, "rb") as f:
        payload = f.read()
    try:
        sock.sendall(payload)
    except (BrokenPipeError, ConnectionResetError):
        pass
    if mode == "shut-eof":
        sock.shutdown(socket.SHUT_WR)
    for _ in range(replies):
        head = read_exact(sock, 4)
        if head is None:
            print("eof", flush=True)
            return
        (length,) = struct.unpack("=I", head)
        body = read_exact(sock, length)
        print("reply " + body.decode("utf-8"), flush=True)
    if mode in ("eof", "shut-eof"):
        try:
            rest = sock.recv(1)
            print("eof" if rest == b"" else "data", flush=True)
        except ConnectionResetError:
            print("eof", flush=True)
        except socket.timeout:
            print("open", flush=True)


if __name__ == "__main__":
    main()
