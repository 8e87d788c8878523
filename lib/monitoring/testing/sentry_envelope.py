#!/usr/bin/python3
"""Reads a Sentry envelope with the parser of Sentry's own Python SDK.

Usage: sentry_envelope.py FILE
Prints one JSON object: {"headers": {...}, "items": [{"headers": {...},
"type": ..., "payload": ...}], "event": the event that the SDK finds in the
envelope, or null}. An item's payload is its JSON when the SDK parsed it
(events), else its bytes as text. Whatever the SDK rejects ends with status 1
and its complaint on stderr.
"""

import json
import sys

from sentry_sdk.envelope import Envelope


def payload_of(item):
    if item.payload.json is not None:
        return item.payload.json
    return item.payload.get_bytes().decode("utf-8", "replace")


def main():
    with open(sys.argv[1], "rb") as f:
        body = f.read()
    try:
        envelope = Envelope.deserialize(body)
        out = {
            "headers": envelope.headers,
            "items": [
                {"headers": item.headers, "type": item.type, "payload": payload_of(item)}
                for item in envelope.items
            ],
            "event": envelope.get_event(),
        }
    except Exception as e:  # the SDK's parser raises whatever json and io raise
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        return 1
    json.dump(out, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
