#!/usr/bin/python3
"""A stand-in for harkwell-desktop that the host launches.

It writes what it was given (pid, session, where its standard streams lead) to
$ZC_DATA_DIR/standin.json, prints a line on its standard output (which must not reach the
browser), and, unless $ZC_STANDIN_MODE is "never", serves "hello" on the pairing socket from one
second after its start. It ends by itself after 60 s; the test ends it sooner by its pid. Started
in a session of its own by a host that has ended, it is nobody's child the test could tie to
itself; it ends as soon as the test program $ZC_STANDIN_TEST_PID ends, should the test die
before it ends the stand-in.
"""
import json
import os
import select
import socket
import struct
import sys
import time

deadline = time.monotonic() + 60
test_program = None
if "ZC_STANDIN_TEST_PID" in os.environ:
    try:
        test_program = os.pidfd_open(int(os.environ["ZC_STANDIN_TEST_PID"]))
    except ProcessLookupError:
        sys.exit(0)


def wait_for(files, until):
    """The files of `files` that became readable by `until`, or ends the stand-in when the test
    program has ended."""
    watched = list(files) + ([test_program] if test_program is not None else [])
    ready, _, _ = select.select(watched, [], [], max(0.0, until - time.monotonic()))
    if test_program is not None and test_program in ready:
        sys.exit(0)
    return ready


data_dir = os.environ["ZC_DATA_DIR"]
run_dir = os.path.join(data_dir, "run")
os.makedirs(run_dir, exist_ok=True)
facts = {
    "pid": os.getpid(),
    "sid": os.getsid(0),
    "stdin": os.path.realpath("/proc/self/fd/0"),
    "stdout": os.path.realpath("/proc/self/fd/1"),
}
with open(os.path.join(data_dir, "standin.json.tmp"), "w") as f:
    json.dump(facts, f)
os.rename(os.path.join(data_dir, "standin.json.tmp"), os.path.join(data_dir, "standin.json"))
print("stand-in desktop talking on its standard output", flush=True)

if os.environ.get("ZC_STANDIN_MODE") == "never":
    wait_for([], deadline)
    sys.exit(0)

wait_for([], time.monotonic() + 1)
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(os.path.join(run_dir, "host.sock"))
listener.listen(8)
reply = b'{"app_version":"0.1.0","protocol":1,"status":"ready","type":"hello"}'
while wait_for([listener], deadline):
    conn, _ = listener.accept()
    with conn:
        head = conn.recv(4, socket.MSG_WAITALL)
        if len(head) < 4:
            continue
        (length,) = struct.unpack("=I", head)
        conn.recv(length, socket.MSG_WAITALL)
        conn.sendall(struct.pack("=I", len(reply)) + reply)
