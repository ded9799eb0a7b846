"""A scripted browser extension on Debian's python3-websockets, driven line by line on stdin.

usage: extension_client.py URL TOKEN
Keep-alive pings are off (a browser sends none). Prints "open <subprotocol>" once connected, or
"status N" when the upgrade is refused. Commands:
  text JSON              sends a text message
  big N                  sends a text message of N bytes
  bin HEX                sends a binary message
  frame SEQ N [VALUE]    sends a "ZCA1" frame of N samples of VALUE (default 1000)
  frames SEQ COUNT N     sends COUNT frames of N samples numbered from SEQ, back to back
  paced SEQ COUNT MS     sends COUNT 1,600-sample frames, one every MS milliseconds
  seqs MS S1 S2 ...      sends 1,600-sample frames numbered S1, S2, ... one every MS
                         milliseconds, as a real-time sender that lost some; "-" sends none in
                         its slot
  ping                   sends a ping
  recv [SECONDS]         prints the next message as "recv <text>", "end" once the server ended the
                         connection, or "timeout" after SECONDS (default 30)
  stall                  stops reading: the server's sends back up
  close                  closes with the closing handshake, then "closed"
Every command that sends prints "sent" once the bytes are handed to the connection.
"""
import asyncio
import struct
import sys
import time

import websockets


def frame(seq, n, value=1000, wall=None):
    wall = time.time() * 1000.0 if wall is None else wall
    return b"ZCA1" + struct.pack("<IdHH", seq, wall, n, 0) + struct.pack("<h", value) * n


async def main():
    url, token = sys.argv[1], sys.argv[2]
    try:
        ws = await websockets.connect(url, subprotocols=["zc.v1", token], max_size=None,
                                      max_queue=1, ping_interval=None, open_timeout=10,
                                      close_timeout=2)
    except websockets.exceptions.InvalidStatusCode as e:
        print("status %d" % e.status_code, flush=True)
        return
    print("open " + str(ws.subprotocol), flush=True)
    loop = asyncio.get_running_loop()
    received = asyncio.Queue()
    reading = asyncio.Event()
    reading.set()

    async def reader():
        try:
            while True:
                await reading.wait()
                message = await ws.recv()
                await received.put("recv " + (message if isinstance(message, str)
                                              else "binary %d" % len(message)))
        except websockets.exceptions.ConnectionClosed:
            await received.put("end")

    reader_task = asyncio.create_task(reader())
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        command, _, arg = line.rstrip("\n").partition(" ")
        args = arg.split(" ")
        try:
            if command == "text":
                await ws.send(arg)
            elif command == "big":
                await ws.send("x" * int(arg))
            elif command == "bin":
                await ws.send(bytes.fromhex(arg))
            elif command == "frame":
                value = int(args[2]) if len(args) > 2 else 1000
                await ws.send(frame(int(args[0]), int(args[1]), value))
            elif command == "frames":
                first, count, n = int(args[0]), int(args[1]), int(args[2])
                for seq in range(first, first + count):
                    await ws.send(frame(seq, n))
            elif command == "paced":
                first, count, ms = int(args[0]), int(args[1]), float(args[2])
                start = time.monotonic()
                for k in range(count):
                    delay = start + k * ms / 1000.0 - time.monotonic()
                    if delay > 0:
                        await asyncio.sleep(delay)
                    await ws.send(frame(first + k, 1600))
            elif command == "seqs":
                ms = float(args[0])
                start = time.monotonic()
                for k, seq in enumerate(args[1:]):
                    delay = start + k * ms / 1000.0 - time.monotonic()
                    if delay > 0:
                        await asyncio.sleep(delay)
                    if seq != "-":
                        await ws.send(frame(int(seq), 1600))
            elif command == "ping":
                await ws.ping()
            elif command == "recv":
                limit = float(arg) if arg else 30.0
                try:
                    print(await asyncio.wait_for(received.get(), limit), flush=True)
                except asyncio.TimeoutError:
                    print("timeout", flush=True)
                continue
            elif command == "stall":
                reading.clear()
                print("stalled", flush=True)
                continue
            elif command == "close":
                await ws.close()
                print("closed", flush=True)
                continue
            print("sent", flush=True)
        except websockets.exceptions.ConnectionClosed:
            print("end", flush=True)
    reader_task.cancel()


asyncio.run(main())
