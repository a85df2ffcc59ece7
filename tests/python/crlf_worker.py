"""A stand-in worker whose output looks as the Windows worker's does.

On Windows the renderer's two lines on standard output end in CR LF; the
packets and the log are the same as on Linux. This answers every request
with the usual reply until its input ends, then ends as the worker does.
"""

import struct
import sys

REPLY = bytes.fromhex("0a 02 0a 00")


def main():
    requests, replies, log = sys.stdin.buffer, sys.stdout.buffer, sys.stderr
    replies.write(b"ThumbnailRenderer constructor called\r\n")
    replies.flush()
    while True:
        header = requests.read(8)
        if len(header) < 8:
            break
        requests.read(struct.unpack("<Q", header)[0])
        log.write("[pictor-kiln] Handling request: (not decoded here)\n")
        replies.write(struct.pack("<Q", len(REPLY)) + REPLY)
        replies.flush()
    replies.write(b"ThumbnailRenderer destructor called\r\n")
    replies.flush()
    log.write("Error: IO(Kind(UnexpectedEof))\n")
    return 1


if __name__ == "__main__":
    sys.exit(main())
