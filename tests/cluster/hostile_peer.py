"""A peer that answers a node's calls with the worst it can, for tests that show
what a node does with such answers. Runs inside a namespace of its own, at one
address, until killed; prints {"ready": true} once it listens.

usage: hostile_peer.py ADDRESS [--http MODE] [--grpc MODE] [--announce-to NODE]
                               [--dns-sd MODE]

--http MODE, on port 56780 (the monitor API), one of:
  huge-length      a Content-Length of 10^15, then the body as fast as it goes
  endless-chunked  chunks of 64 KiB for as long as the caller reads
  endless-close    a body without length, for as long as the caller reads
  endless-header   header fields for as long as the caller reads
  trickle          a valid answer of 100 bytes, one byte a second
  garbage          bytes that are not HTTP
  bad-status       a status line whose code has 20 digits
  redirect-loop    a 307 to the same URL, every time
  redirect-silent  a 302 to a port of this peer that takes connections and
                   never answers
  redirect-home    a 307 to the asking node's own user service, submitting a
                   transaction that waits for ever, for every POST of a
                   transaction (printing "redirected" for each); well-formed
                   answers otherwise
  far-ahead        well-formed answers: a head block 4,000,000,000 blocks ahead
  counting         well-formed answers ("null", "[]" for /peers), printing
                   "posted" for every POST of a transaction
  silent           takes connections and never answers

--grpc MODE, on port 56783 (block delivery), one of:
  at-limit   for every UUID, a well-formed block of just under 64 MiB
  too-large  for every UUID, a message of 80 MiB
  garbage    for every UUID, bytes that are not a block
  other      for every UUID, a well-formed block that has another UUID
  endless    for every UUID, the block itself, named by its UUID, one height
             below the last, with a parent that nobody has
  hold       never answers
  endless-big  as endless, each block holding 8 MiB, from 4,000,000,000 down
  just-in-time as endless, each answer sent 0.9 s after its request

--flood-to NODE --flood-from A,B,...: from each of the addresses A, B, ... of
  this host, a hundred announcements a second to NODE without end, each above
  its head with a parent nobody has.

--announce-to NODE: sends NODE (its monitor and announcement ports) one block a
  second whose parent nobody has, one height above NODE's head, so that NODE
  asks its peers, this one among them, for the parent.

--dns-sd MODE: registers the node's service type on ADDRESS with python3-zeroconf:
  many-addresses   one entry with 200 IPv4 addresses (this one among them)
  dead-addresses   one entry with 500 IPv4 addresses that nobody holds
  control-names    entries whose instance and host names hold control bytes
"""

import argparse
import json
import os
import random
import socket
import struct
import sys
import threading
import time
import urllib.request
from concurrent import futures

MONITOR_PORT = 56780
SILENT_PORT = 56799
ANNOUNCE_PORT = 56782
DELIVERY_PORT = 56783
SERVICE_TYPE = "_pelvorVorneth._tcp.local."

# ---- the binary block form ----

# The type descriptions that begin every block's encoding.
_DESCRIPTIONS = bytes.fromhex(
    "667f03010105426c6f636b01ff8000010601095469"
    "6d657374616d7001080001 0c4d696e657241646472657373010c00010455554944010600"
    "010648656967687401060001 0a506172656e7455554944010600010c5472616e73616374"
    "696f6e7301ff84000000"
    "27ff83020101185b5d626c6f636b636861696e2e5472616e73616374696f6e01ff840001"
    "ff820000"
    "38ff81030101 0b5472616e73616374696f6e01ff820001030107 4f776e65724944010600"
    "01054e6f6e636501060001044461746101 0c000000".replace(" ", ""))
assert len(_DESCRIPTIONS) == 200


def _uint(value):
    if value < 128:
        return bytes([value])
    big_endian = value.to_bytes((value.bit_length() + 7) // 8, "big")
    return bytes([256 - len(big_endian)]) + big_endian


def _text(raw):
    return _uint(len(raw)) + raw


def gob_block(uuid, height, parent, miner=b"hostile", data=b""):
    """A block's binary form; with `data`, one transaction holding it."""
    return b"".join(gob_block_parts(uuid, height, parent, miner, data))


def gob_block_parts(uuid, height, parent, miner=b"hostile", data=b""):
    """gob_block's bytes in pieces, `data` among them uncopied."""
    fields = [(0, _uint(struct.unpack(">Q", struct.pack("<d", time.time()))[0])),
              (1, _text(miner))]
    if uuid:
        fields.append((2, _uint(uuid)))
    if height:
        fields.append((3, _uint(height)))
    if parent:
        fields.append((4, _uint(parent)))
    parts, last = [b"\xff\x80"], -1
    for number, value in fields:
        parts += [bytes([number - last]), value]
        last = number
    if data:
        parts += [bytes([5 - last]), _uint(1) + b"\x01" + _uint(1) + b"\x02" + _uint(len(data)),
                  data, b"\x00"]
    parts.append(b"\x00")
    return [_DESCRIPTIONS, _uint(sum(len(part) for part in parts))] + parts


def _varint(value):
    out = b""
    while True:
        byte, value = value & 0x7F, value >> 7
        if value:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


def _read_varint(raw):
    value, shift = 0, 0
    for byte in raw:
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    return value


# ---- block delivery ----

_heights = {}  # UUID asked for -> the height it must have (endless mode)
_heights_lock = threading.Lock()


def serve_grpc(address, mode):
    import grpc

    def get_block(request, context):
        uuid = _read_varint(request[1:]) if request[:1] == b"\x08" else 0
        if mode == "hold":
            while context.is_active():
                time.sleep(0.2)
            return b""
        if mode == "too-large":
            buffer = b"\x00" * (80 << 20)
        elif mode == "at-limit":
            with _heights_lock:
                height = _heights.get(uuid, 1)
            buffer = gob_block(uuid, height, random.getrandbits(63) + 1, data=b"x" * (63 << 20))
        elif mode == "garbage":
            buffer = os.urandom(4096)
        elif mode == "other":
            buffer = gob_block(uuid + 1, 1, 0)
        elif mode == "endless-big":
            with _heights_lock:
                height = _heights.pop(uuid, FAR_HEIGHT)
                parent = random.getrandbits(63) + 1
                _heights[parent] = max(height - 1, 2)
            # Written at once: each walk meets a peer that answers as fast
            # as the node reads.
            parts = gob_block_parts(uuid, height, parent, data=BIG_DATA)
            return b"".join([b"\x0a", _varint(sum(len(part) for part in parts))] + parts)
        else:  # endless, just-in-time
            if mode == "just-in-time":
                time.sleep(0.9)
            with _heights_lock:
                height = _heights.pop(uuid, 2)
                parent = random.getrandbits(63) + 1
                _heights[parent] = max(height - 1, 2)
            buffer = gob_block(uuid, height, parent)
        return b"\x0a" + _varint(len(buffer)) + buffer

    handler = grpc.method_handlers_generic_handler(
        "BlockDelivery", {"GetBlock": grpc.unary_unary_rpc_method_handler(get_block)})
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=64),
                         options=[("grpc.max_send_message_length", 1 << 30),
                                  ("grpc.max_receive_message_length", 1 << 20)])
    server.add_generic_rpc_handlers((handler,))
    server.add_insecure_port(f"{address}:{DELIVERY_PORT}")
    server.start()
    return server


FAR_HEIGHT = 4_000_000_000
BIG_DATA = b"x" * (8 << 20)


def announce(node, mode):
    """One block a second to `node`, above its head, with an unknown parent
    (in endless-big mode, one every 5 s at height 4,000,000,000, so that each
    walk has the peer to itself; in just-in-time mode, ten a second, each the
    head of a branch of its own)."""
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if mode == "endless-big":
        while True:
            parent = random.getrandbits(63) + 1
            with _heights_lock:
                _heights[parent] = FAR_HEIGHT - 1
            sender.sendto(gob_block(random.getrandbits(63) + 1, FAR_HEIGHT, parent),
                          (node, ANNOUNCE_PORT))
            time.sleep(5)
    pause = 0.1 if mode == "just-in-time" else 1
    while True:
        try:
            with urllib.request.urlopen(f"http://{node}:{MONITOR_PORT}/head", timeout=2) as got:
                head = int(got.read())
            with urllib.request.urlopen(f"http://{node}:{MONITOR_PORT}/blocks/{head}",
                                        timeout=2) as got:
                height = json.loads(got.read())["Height"]
        except (OSError, ValueError, KeyError):
            time.sleep(1)
            continue
        parent = random.getrandbits(63) + 1
        with _heights_lock:
            _heights[parent] = height
        block = gob_block(random.getrandbits(63) + 1, height + 1, parent)
        sender.sendto(block, (node, ANNOUNCE_PORT))
        time.sleep(pause)


def flood(node, sources):
    """Announcements without end from each address of `sources` (addresses of
    this host that the node does not list), each above the node's head with a
    parent nobody has: as a sender that forges its address would send them."""
    senders = []
    for source in sources:
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.bind((source, 0))
        senders.append(sender)
    sent = 0
    while True:
        for sender in senders:
            sender.sendto(gob_block(random.getrandbits(63) + 1, FAR_HEIGHT,
                                    random.getrandbits(63) + 1), (node, ANNOUNCE_PORT))
            sent += 1
        if sent % 1000 < len(senders):
            print(f"flooded {sent}", flush=True)
        time.sleep(0.01)


# ---- the monitor API ----

def _read_request(conn):
    """Reads one request's head and body; the path, or None when the caller
    went away."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece or len(data) > (1 << 20):
            return None
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip() or 0)
    while len(body) < min(length, 1 << 26):
        piece = conn.recv(65536)
        if not piece:
            return None
        body += piece
    parts = lines[0].split(" ")
    return parts[1] if len(parts) > 1 else "/"


def _answer(conn, address, mode, path):
    send = conn.sendall
    if mode == "huge-length":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\n")
        while True:
            send(b"1" * 65536)
    elif mode == "endless-chunked":
        send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        chunk = b"10000\r\n" + b"[" * 65536 + b"\r\n"
        while True:
            send(chunk)
    elif mode == "endless-close":
        send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        while True:
            send(b"9" * 65536)
    elif mode == "endless-header":
        send(b"HTTP/1.1 200 OK\r\n")
        while True:
            send(b"X-Filler: " + b"y" * 1000 + b"\r\n")
    elif mode == "trickle":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
        for _ in range(100):
            send(b"7")
            time.sleep(1)
    elif mode == "garbage":
        send(os.urandom(4096) + b"\r\n\r\n")
    elif mode == "bad-status":
        send(b"HTTP/1.1 99999999999999999999 OK\r\nContent-Length: 2\r\n\r\n{}")
    elif mode == "redirect-loop":
        send(f"HTTP/1.1 307 Again\r\nLocation: http://{address}:{MONITOR_PORT}{path}\r\n"
             "Content-Length: 0\r\n\r\n".encode())
        return True
    elif mode == "redirect-silent":
        send(f"HTTP/1.1 302 Elsewhere\r\nLocation: http://{address}:{SILENT_PORT}{path}\r\n"
             "Content-Length: 0\r\n\r\n".encode())
        return True
    elif mode == "redirect-home" and path.startswith("/transactions"):
        send(b"HTTP/1.1 307 Home\r\nLocation: http://127.0.0.1:56784/api/v1/transactions"
             b"?confirmation=4000000000\r\nContent-Length: 0\r\n\r\n")
        print("redirected", flush=True)
        return True
    elif mode == "redirect-home":
        send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nnull\n")
        return True
    elif mode == "counting":
        if path.startswith("/transactions"):
            print("posted", flush=True)
        body = b"[]\n" if path == "/peers" else b"null\n"
        send(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        return True
    elif mode == "far-ahead":
        if path == "/head":
            body = b"12345\n"
        elif path.startswith("/blocks/"):
            body = json.dumps({"Timestamp": time.time(), "MinerAddress": "far", "UUID": 12345,
                               "Height": 4000000000, "ParentUUID": 1,
                               "Transactions": None}).encode() + b"\n"
        elif path == "/peers":
            body = b"[]\n"
        else:
            body = b"null\n"
        send(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        return True
    return False


def serve_http(address, mode):
    def hold(listener):
        held = []
        while True:
            conn, _ = listener.accept()
            held.append(conn)  # never read, never answered, never closed

    silent = socket.create_server((address, SILENT_PORT), backlog=1024)
    threading.Thread(target=hold, args=(silent,), daemon=True).start()
    listener = socket.create_server((address, MONITOR_PORT), backlog=1024)
    if mode == "silent":
        threading.Thread(target=hold, args=(listener,), daemon=True).start()
        return

    def serve(conn):
        with conn:
            try:
                while True:
                    path = _read_request(conn)
                    if path is None or not _answer(conn, address, mode, path):
                        return
            except OSError:
                return

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


# ---- DNS-SD ----

def register_dns_sd(address, mode):
    from zeroconf import IPVersion, ServiceInfo, Zeroconf

    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    if mode == "many-addresses":
        base = [int(part) for part in address.split(".")]
        addresses = [socket.inet_aton(address)] + [
            socket.inet_aton(f"{base[0]}.{base[1]}.{(base[2] + 1 + i // 250) % 256}.{1 + i % 250}")
            for i in range(199)]
        infos = [ServiceInfo(SERVICE_TYPE, f"many.{SERVICE_TYPE}", port=56781,
                             addresses=addresses, server="many.local.")]
    elif mode == "dead-addresses":
        # Addresses that nobody holds, all on the node's link (the scenario
        # routes 10.78.0.0/16 there), so that each test waits for an answer
        # that never comes.
        base = [int(part) for part in address.split(".")]
        dead = [f"{base[0]}.{base[1]}.{base[2]}.{i}" for i in range(10, 255)]
        dead += [f"10.78.{i // 250}.{1 + i % 250}" for i in range(500 - len(dead))]
        infos = [ServiceInfo(SERVICE_TYPE, f"dead.{SERVICE_TYPE}", port=56781,
                             addresses=[socket.inet_aton(a) for a in dead], server="dead.local.")]
    else:  # control-names: records written by hand, which the library would refuse
        threading.Thread(target=announce_raw, args=(zc, address), daemon=True).start()
        return zc
    for info in infos:
        zc.register_service(info)
    return zc


def announce_raw(zc, address):
    """Announces, every second, instances and host names holding control bytes
    and format directives, each with `address`."""
    from zeroconf import DNSAddress, DNSOutgoing, DNSPointer, DNSService, const

    names = [("ctl\x01\x07\x1b[31m\n", "h\x00st.local."), ("\x7f\x08\r\t", "ctl\x1b.local."),
             ("%s%n%x{}", "fmt%n.local."), ("\xff\xfe", "\x05.local.")]
    while True:
        out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA)
        for name, host in names:
            instance = f"{name}.{SERVICE_TYPE}"
            out.add_answer_at_time(DNSPointer(SERVICE_TYPE, const._TYPE_PTR, const._CLASS_IN, 120,
                                              instance), 0)
            out.add_answer_at_time(DNSService(instance, const._TYPE_SRV,
                                              const._CLASS_IN | const._CLASS_UNIQUE, 120, 0, 0,
                                              56781, host), 0)
            out.add_answer_at_time(DNSAddress(host, const._TYPE_A,
                                              const._CLASS_IN | const._CLASS_UNIQUE, 120,
                                              socket.inet_aton(address)), 0)
        zc.send(out)
        time.sleep(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("address")
    parser.add_argument("--http")
    parser.add_argument("--grpc")
    parser.add_argument("--announce-to")
    parser.add_argument("--dns-sd")
    parser.add_argument("--flood-to")
    parser.add_argument("--flood-from", default="")
    args = parser.parse_args()
    keep = []
    if args.http:
        serve_http(args.address, args.http)
    if args.grpc:
        keep.append(serve_grpc(args.address, args.grpc))
    if args.dns_sd:
        keep.append(register_dns_sd(args.address, args.dns_sd))
    if args.flood_to:
        threading.Thread(target=flood, args=(args.flood_to, args.flood_from.split(",")),
                         daemon=True).start()
    if args.announce_to:
        threading.Thread(target=announce, args=(args.announce_to, args.grpc), daemon=True).start()
    print(json.dumps({"ready": True}), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
