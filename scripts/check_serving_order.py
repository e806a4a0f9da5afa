#!/usr/bin/env python3
"""Checks that the exporter's serving code is laid out as one run.

    check_serving_order.py BINARY ORDER_FILE

The functions named in ORDER_FILE (cmake/serving_order.txt) that BINARY
holds must lie side by side: together they span little more than their own
size (the linker packs them at the start of the code). Fails too when the
list has gone stale, that is when the binary no longer holds most of the
functions it names: scripts/serving_order.sh writes it afresh.
"""
import subprocess
import sys


def main():
    binary, order_file = sys.argv[1], sys.argv[2]
    names = [l.strip() for l in open(order_file) if l.strip() and not l.startswith('#')]
    symbols = {}
    out = subprocess.run(['nm', '-S', '--defined-only', binary], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in 'tTwW':
            symbols.setdefault(parts[3], (int(parts[0], 16), int(parts[1], 16)))
    held = [symbols[n] for n in names if n in symbols]
    if len(held) * 2 < len(names):
        print(f'{binary} holds {len(held)} of the {len(names)} functions that {order_file} names: '
              'the list is stale, run scripts/serving_order.sh')
        return 1
    low = min(a for a, _ in held)
    high = max(a + s for a, s in held)
    size = sum(s for _, s in held)
    # Alignment between functions, and the odd section holding a neighbour.
    allowed = size + size // 4 + 64 * 1024
    print(f'{len(held)} of {len(names)} listed functions, {size} bytes, spanning {high - low} bytes')
    if high - low > allowed:
        print(f'the serving functions are scattered: they span {high - low} bytes, at most {allowed} expected')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
