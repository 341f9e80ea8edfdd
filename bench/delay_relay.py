#!/usr/bin/env python3
"""bench/delay_relay.py: a TCP relay in front of a server that makes every round
trip to it cost DELAY_MS more, as a server farther away would: a new
connection becomes usable DELAY_MS after it was accepted (its handshake), and
every block the client sends reaches the server DELAY_MS after it came, in
order. What the server sends goes back at once. (This machine has no netem.)

Usage: delay_relay.py LISTEN_PORT TARGET_PORT DELAY_MS
"""
import asyncio
import sys


async def pipe_delayed(reader, writer, delay):
    queue = asyncio.Queue()
    loop = asyncio.get_running_loop()

    async def take():
        while True:
            data = await reader.read(65536)
            await queue.put((loop.time() + delay, data))
            if not data:
                return

    async def give():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    await asyncio.gather(take(), give())


async def pipe(reader, writer):
    while True:
        data = await reader.read(65536)
        if not data:
            if writer.can_write_eof():
                writer.write_eof()
            return
        writer.write(data)
        await writer.drain()


async def serve(client_reader, client_writer, target, delay):
    try:
        await asyncio.sleep(delay)
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
    except OSError:
        client_writer.close()
        return
    try:
        await asyncio.gather(pipe_delayed(client_reader, server_writer, delay),
                             pipe(server_reader, client_writer))
    except (OSError, ConnectionError):
        pass
    finally:
        client_writer.close()
        server_writer.close()


async def main():
    listen, target, delay = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000
    server = await asyncio.start_server(lambda r, w: serve(r, w, target, delay), "127.0.0.1",
                                        listen, backlog=1024)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
