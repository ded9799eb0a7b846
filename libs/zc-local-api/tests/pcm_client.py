"""A bridge PCM client on Debian's python3-websockets, driven line by line on standard input.

usage: pcm_client.py URL TOKEN
Prints "open" once connected, then per command:
  read N        the next N messages: "frame <magic> <seq> <bytes> <first sample>" or "text <data>"
  until BYTES   reads frames until one of BYTES bytes, then "frames <count> <first seq> <last seq>
                <contiguous yes|no>"
  send TEXT     sends a text message
  big N         sends a text message of N bytes
  collect N FILE
                reads frames until they carry N samples more, writes their samples (16-bit
                little-endian) to FILE, then "collected <count> <first seq> <last seq> <ok|bad>":
                ok when every frame starts with "ZCB1", is 8 + 2n bytes and numbers follow on
                from the frames read before without a gap
  close         closes with the closing handshake, then "closed"
  end           reads until the server ends the connection, then "end"
"""
import asyncio
import struct
import sys

import websockets


def describe(message):
    if isinstance(message, str):
        return "text " + message
    seq = struct.unpack_from("<I", message, 4)[0]
    first = struct.unpack_from("<h", message, 8)[0] if len(message) >= 10 else 0
    return "frame %s %d %d %d" % (message[:4].decode(), seq, len(message), first)


async def main():
    url, token = sys.argv[1], sys.argv[2]
    # A small receive queue, so that a client that stops reading soon stops the socket too.
    async with websockets.connect(url, subprotocols=["zc.v1", token], max_size=None,
                                  max_queue=2, open_timeout=10) as ws:
        print("open", flush=True)
        loop = asyncio.get_running_loop()
        last_seq = None
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            command, _, arg = line.rstrip("\n").partition(" ")
            if command == "read":
                for _ in range(int(arg)):
                    print(describe(await asyncio.wait_for(ws.recv(), 30)), flush=True)
            elif command == "until":
                seqs = []
                while True:
                    message = await asyncio.wait_for(ws.recv(), 30)
                    seqs.append(struct.unpack_from("<I", message, 4)[0])
                    if len(message) == int(arg):
                        break
                contiguous = seqs == list(range(seqs[0], seqs[0] + len(seqs)))
                print("frames %d %d %d %s" % (len(seqs), seqs[0], seqs[-1],
                                              "yes" if contiguous else "no"), flush=True)
            elif command == "collect":
                wanted, _, path = arg.partition(" ")
                samples = bytearray()
                seqs = []
                ok = True
                while len(samples) < 2 * int(wanted):
                    message = await asyncio.wait_for(ws.recv(), 30)
                    if isinstance(message, str) or len(message) < 8:
                        ok = False
                        break
                    seq = struct.unpack_from("<I", message, 4)[0]
                    if message[:4] != b"ZCB1" or len(message) % 2 != 0:
                        ok = False
                    if last_seq is not None and seq != last_seq + 1:
                        ok = False
                    last_seq = seq
                    seqs.append(seq)
                    samples += message[8:]
                with open(path, "wb") as out:
                    out.write(samples)
                print("collected %d %d %d %s" % (len(seqs), seqs[0] if seqs else -1,
                                                 last_seq if last_seq is not None else -1,
                                                 "ok" if ok else "bad"), flush=True)
            elif command == "send":
                await ws.send(arg)
            elif command == "big":
                await ws.send("x" * int(arg))
            elif command == "close":
                await ws.close()
                print("closed", flush=True)
                return
            elif command == "end":
                try:
                    while True:
                        await asyncio.wait_for(ws.recv(), 30)
                except websockets.exceptions.ConnectionClosed:
                    print("end", flush=True)
                return


asyncio.run(main())
