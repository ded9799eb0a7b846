"""A bridge PCM client on Debian's python3-websockets, driven line by line on standard input.

usage: pcm_client.py URL TOKEN
Prints "open" once connected, then per command:
  read N        the next N messages: "frame <magic> <seq> <bytes> <first sample>" or "text <data>"
  until BYTES   reads frames until one of BYTES bytes, then "frames <count> <first seq> <last seq>
                <contiguous yes|no>"
  send TEXT     sends a text message
  big N         sends a text message of N bytes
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
