"""A WebSocket client on Debian's python3-websockets.

usage: ws_client.py URL [--origin O] [--protocols a,b,...] [--send TEXT] [--connect HOST:PORT]
Prints "status N" when the server answers the handshake with HTTP status N, otherwise
"open <chosen subprotocol or None>", then for --send the echoed "recv <text>". With --connect the
connection goes to HOST:PORT while the request names URL's host and port, as a browser does for a
name that a DNS answer points elsewhere.
"""
import argparse
import asyncio

import websockets


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("--origin")
    parser.add_argument("--protocols")
    parser.add_argument("--send")
    parser.add_argument("--connect")
    args = parser.parse_args()
    protocols = args.protocols.split(",") if args.protocols else None
    target = {}
    if args.connect:
        host, _, port = args.connect.rpartition(":")
        target = {"host": host, "port": int(port)}
    try:
        async with websockets.connect(args.url, origin=args.origin, subprotocols=protocols,
                                      open_timeout=10, **target) as ws:
            print("open " + str(ws.subprotocol), flush=True)
            if args.send is not None:
                await ws.send(args.send)
                reply = await asyncio.wait_for(ws.recv(), 10)
                print("recv " + reply, flush=True)
    except websockets.exceptions.InvalidStatusCode as e:
        print("status " + str(e.status_code), flush=True)


asyncio.run(main())
