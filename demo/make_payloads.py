#!/usr/bin/env python3
"""Writes section payloads that look like firmware: Thumb-like code words,
literal pools and 0xFF padding up to an alignment, deterministic per name."""
import random
import sys
from pathlib import Path

SIZES = {"boot.bin": 12 * 1024, "app_a.bin": 150_000, "app_b.bin": 97_000, "net.bin": 40_000}
OPCODES = [0xB580, 0x4770, 0x2000, 0x6800, 0x6008, 0xF000, 0xE92D, 0x4B02, 0x681B, 0xBD80]


def payload(name: str, size: int) -> bytes:
    rng = random.Random(name)
    code_len = size - size // 10  # the last tenth is erased-flash padding
    out = bytearray()
    while len(out) < code_len:
        if rng.random() < 0.1:  # a literal pool: addresses into flash and RAM
            address = rng.choice([0x08000000, 0x20000000]) + rng.randrange(0, 1 << 16) * 4
            out += address.to_bytes(4, "little")
        else:
            out += rng.choice(OPCODES).to_bytes(2, "little")
    out = out[:code_len]
    out += b"\xff" * (size - len(out))
    return bytes(out)


def main() -> None:
    folder = Path(sys.argv[1])
    for name, size in SIZES.items():
        (folder / name).write_bytes(payload(name, size))


if __name__ == "__main__":
    main()
