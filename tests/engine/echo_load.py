#!/usr/bin/python3
"""Client and server halves of the tunnel load test; run inside a namespace.

    echo_load.py serve HOST PORT
    echo_load.py load HOST PORT SLOTS SECONDS [STALL]   (one JSON line per session)
    echo_load.py once HOST PORT                          (exit 0 when a short echo came back)

Each of SLOTS keeps one connection busy until SECONDS have passed: it writes a stream of
its own, half-closes at the deadline and checks every byte that comes back against the
stream as it arrives. A connection cut early is recorded and the slot opens a new one.
At most WAVE connections are being opened at any moment: a burst of SYNs beyond the
stack's hand-over queue is refused, which is not what this test is about. The SECONDS
start once every slot's first connection is open (or has failed): until then each sends
one block only, so that all SLOTS are busy at once for the whole time however long the
opening takes on a busy machine. A read that waits STALL seconds (default 30) for a
byte ends the session as "stalled".
"""
import asyncio
import json
import random
import sys
import time

BLOCK = 16384
WAVE = 32
# Blocks are slices of one random buffer at offsets that depend on the connection and
# the position in its stream: cheap to make on both sides, and a byte from another
# connection or another place in the stream does not match.
_POOL = random.Random(7).randbytes(1 << 20)


class Clock:
    """The run's deadline, set when the last slot's first connection has opened."""

    def __init__(self, slots, seconds):
        self.opening = slots
        self.seconds = seconds
        self.deadline = None
        self.started = asyncio.Event()

    def opened(self):
        self.opening -= 1
        if self.opening == 0:
            self.start()

    def start(self):
        if self.deadline is None:
            self.deadline = time.monotonic() + self.seconds
            self.started.set()

    def running(self):
        return self.deadline is None or time.monotonic() < self.deadline


def block(seed, index):
    at = (seed * 7919 + index * 4099) % (len(_POOL) - BLOCK)
    return _POOL[at:at + BLOCK]


async def serve(host, port):
    async def echo(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
            writer.write_eof()
            await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(echo, host, port, backlog=1024)
    async with server:
        await server.serve_forever()


async def session(host, port, seed, clock, first, stall, opening, result):
    # The stack answers a SYN at once and hands the connection over later: a
    # connection counts as opened when its first echo is back, so at most WAVE wait
    # for the hand-over at any moment.
    await opening.acquire()
    opened = False

    def open_done():
        nonlocal opened
        if not opened:
            opened = True
            opening.release()
            if first:
                clock.opened()

    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 15)
    except (OSError, asyncio.TimeoutError) as e:
        open_done()
        result["end"] = f"connect: {type(e).__name__}"
        return
    result["port"] = writer.get_extra_info("sockname")[1]

    async def write():
        index = 0
        try:
            while clock.running():
                if index == 1:
                    await clock.started.wait()
                    if not clock.running():
                        break
                data = block(seed, index)
                writer.write(data)
                await writer.drain()
                result["sent"] += len(data)
                index += 1
            writer.write_eof()
        except (ConnectionError, OSError) as e:
            result["write_end"] = type(e).__name__

    async def read():
        index, pending = 0, b""
        while True:
            if result["received"] >= BLOCK and not clock.started.is_set():
                await clock.started.wait()  # nothing more comes before the writer goes on
            data = await asyncio.wait_for(reader.read(65536), stall)
            open_done()
            if not data:
                return "eof"
            at = 0
            while at < len(data):
                if not pending:
                    pending, index = block(seed, index), index + 1
                n = min(len(pending), len(data) - at)
                if data[at:at + n] != pending[:n]:
                    result["prefix_ok"] = False
                pending, at = pending[n:], at + n
            result["received"] += len(data)

    writing = asyncio.ensure_future(write())
    try:
        result["end"] = await read()
    except asyncio.TimeoutError:
        result["end"] = "stalled"
    except (ConnectionError, OSError) as e:
        result["end"] = type(e).__name__
    open_done()
    writing.cancel()
    try:
        await writing
    except asyncio.CancelledError:
        pass
    writer.close()
    result["complete"] = result["end"] == "eof" and result["received"] == result["sent"] and result["prefix_ok"]


async def slot(host, port, number, clock, stall, opening, sessions):
    serial = 0
    while not sessions or clock.running():
        # Seeds differ per session too: a cut stream's tail must not match a new one.
        r = {"slot": number, "seed": number * 1000 + serial, "sent": 0, "received": 0, "end": "",
             "prefix_ok": True, "complete": False}
        sessions.append(r)
        await session(host, port, r["seed"], clock, serial == 0, stall, opening, r)
        serial += 1
        if r["end"].startswith("connect") or r["end"] == "stalled":
            break


async def load(host, port, slots, seconds, stall):
    opening = asyncio.Semaphore(WAVE)
    clock = Clock(slots, seconds)
    every = [[] for _ in range(slots)]
    run = asyncio.gather(*(slot(host, port, n, clock, stall, opening, every[n]) for n in range(slots)))
    try:
        # Each opening ends by itself (a connect limit, then STALL for the first echo);
        # an opening this long is a hang, and the clock starts anyway.
        try:
            await asyncio.wait_for(clock.started.wait(), 4 * stall)
        except asyncio.TimeoutError:
            clock.start()
        # Past the deadline every session gets STALL seconds for each read, and a
        # slow drain is no hang; a whole run this long is one.
        await asyncio.wait_for(run, seconds + 4 * stall)
    except asyncio.TimeoutError:
        for sessions in every:
            for r in sessions:
                if not r["end"]:
                    r["end"] = "overtime"
    for sessions in every:
        for r in sessions:
            print(json.dumps(r), flush=True)


async def once(host, port):
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 15)
    writer.write(b"ping\n")
    writer.write_eof()
    got = await asyncio.wait_for(reader.read(), 15)
    writer.close()
    return got == b"ping\n"


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "serve":
        asyncio.run(serve(host, port))
    elif mode == "load":
        stall = float(sys.argv[6]) if len(sys.argv) > 6 else 30
        asyncio.run(load(host, port, int(sys.argv[4]), float(sys.argv[5]), stall))
    else:
        try:
            return 0 if asyncio.run(once(host, port)) else 1
        except (OSError, asyncio.TimeoutError):
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
