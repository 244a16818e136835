"""A minimal light client: frames query requests by hand, sends them over one
connection that never registers, and prints every answer it receives as one
JSON line. Usage: light_client.py MODULE_DIR HOST PORT [onchain HASH...]"""
import json
import socket
import struct
import sys
import zlib

sys.path.insert(0, sys.argv[1])
import common_pb2  # noqa: E402
import interface_pb2  # noqa: E402

END_FLAG = 7777777
NODE_VERSION = "1_0.30.0_d"


def frame(type_name, inner):
    env = common_pb2.CommonMsg()
    env.type = type_name
    env.version = "30"
    env.data = inner
    data = env.SerializeToString()
    return struct.pack("<I", len(data) + 12) + data + struct.pack("<III", zlib.adler32(data), 0, END_FLAG)


def request(msg, version=NODE_VERSION):
    msg.version = version
    return frame(type(msg).DESCRIPTOR.name, msg.SerializeToString())


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return out


def read_answer(sock):
    (length,) = struct.unpack("<I", read_exact(sock, 4))
    body = read_exact(sock, length)
    data = body[: length - 12]
    checksum, flag, end = struct.unpack("<III", body[length - 12:])
    assert checksum == zlib.adler32(data) and end == END_FLAG
    env = common_pb2.CommonMsg()
    env.ParseFromString(data)
    ack = getattr(interface_pb2, env.type)()
    ack.ParseFromString(env.data)
    return {"type": env.type, "compress": env.compress, "priority": flag & 0xF,
            "version": ack.version, "code": ack.code, "message": ack.message,
            "height": getattr(ack, "height", None),
            "timestamp": getattr(ack, "timestamp", None),
            "time": getattr(ack, "time", None),
            "percentage": [[p.hash, p.rate] for p in getattr(ack, "percentage", [])]}


def onchain(sock, hashes):
    check = interface_pb2.IsOnChainReq()
    check.txhash.extend(hashes)
    check.time = 42
    sock.sendall(request(check))
    print(json.dumps(read_answer(sock), sort_keys=True))


def main():
    sock = socket.create_connection((sys.argv[2], int(sys.argv[3])), timeout=20)
    if len(sys.argv) > 4 and sys.argv[4] == "onchain":
        onchain(sock, sys.argv[5:])
        return
    # Inner bytes that do not parse: no answer.
    sock.sendall(frame("GetHeightReq", b"\xff\xff\xff"))
    block = interface_pb2.GetBlockReq()
    block.height = 0
    sock.sendall(request(block))
    sock.sendall(request(interface_pb2.GetHeightReq()))
    balance = interface_pb2.GetBalanceReq()
    balance.address = "anything"
    sock.sendall(request(balance, version=""))
    for _ in range(3):
        print(json.dumps(read_answer(sock), sort_keys=True))
    sock.settimeout(1)
    try:
        extra = sock.recv(1)
        print("extra" if extra else "closed")
    except socket.timeout:
        print("quiet")


main()
