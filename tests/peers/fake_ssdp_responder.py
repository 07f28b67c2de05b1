#!/usr/bin/python3
"""A stand-in for the devices that answer an SSDP search, for the Hue tests.

fake_ssdp_responder.py --requests FILE [--script FILE] [--lifetime S]

Listens for UDP datagrams on 127.0.0.1 on a free port and prints the port
(decimal, one line). Every datagram received is appended to --requests as one
JSON line {"hex": the bytes in hexadecimal, "from": "ADDR:PORT"}; then the
--script file (read again for every datagram) tells what to send back to its
sender, each answer one datagram:
    {"answers": [{"text": "..."} or {"hex": "..."}, ...],
     "every": {"seconds": S, "count": N, "text": "..."}}
"answers" go out at once, in order; "every" then sends its datagram N more
times, one every S seconds. Without a script nothing is answered.
"""
import argparse
import asyncio
import json
import os


class Responder(asyncio.DatagramProtocol):
    def __init__(self, args):
        self.args = args
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        with open(self.args.requests, "a", encoding="utf-8") as f:
            f.write(json.dumps({"hex": data.hex(), "from": f"{addr[0]}:{addr[1]}"}) + "\n")
        script = {}
        if self.args.script and os.path.exists(self.args.script):
            with open(self.args.script, encoding="utf-8") as f:
                script = json.load(f)
        for answer in script.get("answers", []):
            payload = bytes.fromhex(answer["hex"]) if "hex" in answer else answer["text"].encode("utf-8")
            self.transport.sendto(payload, addr)
        every = script.get("every")
        if every:
            asyncio.get_running_loop().create_task(self.repeat(every, addr))

    async def repeat(self, every, addr):
        for _ in range(int(every.get("count", 1))):
            await asyncio.sleep(float(every["seconds"]))
            self.transport.sendto(every["text"].encode("utf-8"), addr)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", required=True)
    parser.add_argument("--script")
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(lambda: Responder(args), local_addr=("127.0.0.1", 0))
    print(transport.get_extra_info("sockname")[1], flush=True)
    await asyncio.sleep(args.lifetime)
    transport.close()


if __name__ == "__main__":
    asyncio.run(main())
