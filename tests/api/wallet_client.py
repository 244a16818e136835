"""A wallet written apart from the node, from the README's wallet steps
alone: asks the node's HTTP API for an unsigned transfer, signs every input,
its owner's UTXO signature and its owner's signature of the whole
transaction with its own key, and sends it back; then sends a copy with a
broken UTXO signature (signed whole over it), a copy whose packager was
changed after it was signed, and two bodies the node cannot read. Prints
one JSON line with the answers. Usage: wallet_client.py MODULE_DIR URL KEY_FILE FROM TO"""
import hashlib
import json
import sys
import urllib.request

sys.path.insert(0, sys.argv[1])
import transaction_pb2  # noqa: E402
from google.protobuf import json_format  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

URL, KEY_FILE, FROM, TO = sys.argv[2:6]

with open(KEY_FILE, "rb") as f:
    key = serialization.load_pem_private_key(f.read(), password=None)
PUB = key.public_key().public_bytes(serialization.Encoding.DER,
                                    serialization.PublicFormat.SubjectPublicKeyInfo)


def post(path, body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    req = urllib.request.Request(URL + path, data=data, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as answer:
        return json.loads(answer.read())


def digest(message):
    return hashlib.sha256(message.SerializeToString()).hexdigest()


def sign_into(entry, message):
    entry.sign = key.sign(digest(message).encode())
    entry.pub = PUB


ack = post("/get_transaction_req", {"fromAddr": [FROM], "toAddr": [{"addr": TO, "value": "1.5"}]})
tx = json_format.Parse(ack["txJson"], transaction_pb2.CTransaction())
# An idle chain without qualified peers leaves the packager open; this
# wallet names the node it talks to, before it signs (its signature of the
# whole transaction covers the packager).
if not tx.identity:
    tx.identity = FROM
for vin in tx.utxo.vin:
    vin.ClearField("vinSign")
    sign_into(vin.vinSign, vin)
bare = transaction_pb2.CTxUtxo()
bare.CopyFrom(tx.utxo)
bare.ClearField("multiSign")
sign_into(tx.utxo.multiSign.add(), bare)


def sign_whole(tx):
    """The owner's signature of the whole transaction, made last: over the
    transaction with hash, verifySign and reserve0 empty, written into
    reserve0 as the hex of the owner's DER key, then of the signature."""
    whole = transaction_pb2.CTransaction()
    whole.CopyFrom(tx)
    for field in ("hash", "verifySign", "reserve0"):
        whole.ClearField(field)
    tx.reserve0 = PUB.hex() + key.sign(digest(whole).encode()).hex()


sign_whole(tx)

good = dict(ack, txJson=json_format.MessageToJson(tx))
broken = transaction_pb2.CTransaction()
broken.CopyFrom(tx)
sig = bytearray(broken.utxo.multiSign[0].sign)
sig[0] ^= 1
broken.utxo.multiSign[0].sign = bytes(sig)
# Signed whole over the broken UTXO signature: only that one is wrong.
sign_whole(broken)
# What a relay would do: hand the signed transaction to another packager.
rewritten = transaction_pb2.CTransaction()
rewritten.CopyFrom(tx)
rewritten.identity = TO

print(json.dumps({
    "built": ack,
    "digest": digest(tx),
    "sent": post("/send_message", good),
    "broken": post("/send_message", dict(ack, txJson=json_format.MessageToJson(broken))),
    "rewritten": post("/send_message", dict(ack, txJson=json_format.MessageToJson(rewritten))),
    "unreadable": post("/send_message", b"not json"),
    "badTx": post("/send_message", dict(ack, txJson="{\"unknown\":1}")),
}))
