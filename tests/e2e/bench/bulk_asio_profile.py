#!/usr/bin/env python3
"""Where bulk_asio_bench's streaming CPU goes: a perf profile of its counting window split by owner.

    tests/e2e/bench/bulk_asio_profile.py [--bench build/rel/tests/e2e/bulk_asio_bench] [--frequency 499]
                                         [--keep DIR] -- --seconds 10 --idle-seconds 0 --inputs 0

Runs the benchmark under `perf record` (monotonic sample times, DWARF call stacks), keeps the samples
inside the window the benchmark counted (its "window:" line) and gives each sample to an owner:

  mode driver     kestravo_n2_asio_blk (the package, user mode)
  kernel driver   KESTRAVO_N2_BLK (the package, kernel mode; its device model is linked in)
  stand-in        libplatform (dispatcher, I/O manager, USB host controller, Win32, COM)
  device          the simulated N-2 (functions in sim::)
  bench           the host's callbacks and the device-side check (everything else in the benchmark)
  system          samples with no caller of ours on the stack (scheduler, interrupts)

A sample that ends in the C library or the Linux kernel belongs to the first of our modules above it
(a memcpy in the mode driver is the mode driver's; a futex wake-up inside KeSetEvent is the
stand-in's). Seconds per second of audio = share of samples x the benchmark's streaming CPU per
second of audio. The package's own share is the mode driver plus the kernel driver: what they do
themselves, not the system calls they make (those are the stand-in's).
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'scripts'))
from perf_samples import SYSTEM, samples  # noqa: E402

OWNERS = ('mode driver', 'kernel driver', 'stand-in', 'device', 'bench', 'system')


def owner_of(frames):
    for symbol, module in frames:
        if module.startswith(SYSTEM):
            continue
        if 'kestravo_n2_asio_blk' in module:
            return 'mode driver', symbol
        if 'KESTRAVO_N2_BLK' in module:
            return 'kernel driver', symbol
        if 'libplatform' in module:
            return 'stand-in', symbol
        return ('device' if 'sim::' in symbol else 'bench'), symbol
    return 'system', frames[0][0] if frames else '?'


def thread_group(comm):
    for prefix, group in (('DPC ', 'DPC threads'), ('worker ', 'work items'), ('user thread', 'user threads'),
                          ('system thread', 'system threads')):
        if comm.startswith(prefix):
            return group
    return 'clock and the rest'


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--bench', default='build/rel/tests/e2e/bulk_asio_bench')
    parser.add_argument('--frequency', type=int, default=499)
    parser.add_argument('--keep', help='directory for perf.data, the script text and the benchmark output')
    parser.add_argument('--script', help='split this perf script text and benchmark output (DIR) instead of running')
    parser.add_argument('args', nargs='*', help='the benchmark arguments (after --)')
    a = parser.parse_args()

    work = a.script or a.keep or tempfile.mkdtemp(prefix='bulk_asio_profile.')
    os.makedirs(work, exist_ok=True)
    data, text, out = (os.path.join(work, n) for n in ('perf.data', 'perf.txt', 'bench.txt'))
    if not a.script:
        with open(out, 'w') as o:
            subprocess.run(['perf', 'record', '-q', '-k', 'CLOCK_MONOTONIC', '-F', str(a.frequency),
                            '--call-graph', 'dwarf,8192', '-o', data, '--', a.bench] + a.args, stdout=o, check=False)
        with open(text, 'w') as o:
            subprocess.run(['perf', 'script', '-i', data, '-F', 'comm,tid,time,ip,sym,dso'], stdout=o,
                           stderr=subprocess.DEVNULL, check=True)
    report = open(out).read()
    sys.stdout.write(report)
    window = re.search(r'window:\s+monotonic clock ([\d.]+) \.\. ([\d.]+)', report)
    streaming = re.search(r'^\s+streaming\s+([\d.]+)', report, re.M)
    if not window or not streaming:
        sys.exit('the benchmark printed no window or no streaming CPU')
    t0, t1 = float(window.group(1)), float(window.group(2))
    per_audio = float(streaming.group(1))

    total, by_owner = 0, collections.Counter()
    by_group = collections.defaultdict(collections.Counter)
    hot = collections.defaultdict(collections.Counter)
    for comm, t, frames in samples(text):
        if comm is None or not t0 <= t <= t1:
            continue
        total += 1
        owner, symbol = owner_of(frames)
        by_owner[owner] += 1
        by_group[thread_group(comm)][owner] += 1
        hot[owner][symbol] += 1
    if not total:
        sys.exit('no samples inside the window')

    def row(name, n):
        share = n / total
        print(f'  {name:<28} {100 * share:6.2f} %  {share * per_audio:.4f}')

    print(f'\nprofile: {total} samples in the counting window, streaming {per_audio:.4f} s CPU per second of audio')
    print('  owner                        samples   s per s of audio')
    for owner in OWNERS:
        row(owner, by_owner[owner])
    row('package (mode + kernel)', by_owner['mode driver'] + by_owner['kernel driver'])
    print('by thread group (share of all samples in the window)')
    for group, owners in sorted(by_group.items()):
        parts = ', '.join(f'{o} {100 * owners[o] / total:.1f}' for o in OWNERS if owners[o])
        print(f'  {group:<20} {100 * sum(owners.values()) / total:6.2f} %  ({parts})')
    for owner in OWNERS[:-1]:
        if hot[owner]:
            print(f'hottest in the {owner} (share of all samples)')
            for symbol, n in hot[owner].most_common(8):
                print(f'  {100 * n / total:6.2f} %  {symbol[:110]}')


if __name__ == '__main__':
    main()
