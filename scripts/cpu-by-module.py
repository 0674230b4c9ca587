#!/usr/bin/env python3
"""CPU samples of a profiled run split by the module that spent them.

    perf record -F 4000 --call-graph dwarf -o run.data build/release/drivers/bulk/bulk_engine_bench --benchmark_filter=engine
    perf script -i run.data -F comm,tid,time,ip,sym,dso > run.txt
    scripts/cpu-by-module.py run.txt [--module KESTRAVO_N2_BLK]

Samples whose stack passes through a set-up or tear-down step (machine boot, plug, device start,
unplug, ...) are left out, so the shares are of the steady run. A sample that ends in the C library
or the kernel counts for the first module above it that called them (a memset in the driver is the
driver's). For the module named with --module the hottest functions are listed too.
"""
import argparse
import collections

from perf_samples import SYSTEM, samples

SETUP = ('StartDevice', 'UsbPlug', 'UsbUnplug', 'Machine::Boot', 'Machine::Shutdown', 'sim::install::',
         'N2Device::Create', 'load_elf_binary', 'RemoveDevice', 'StopStreaming', 'StartStreaming',
         'OpenDirection', 'CloseDirection', '_dl_')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('script')
    parser.add_argument('--module', default='KESTRAVO_N2_BLK')
    args = parser.parse_args()
    total = steady = 0
    owners, hot = collections.Counter(), collections.Counter()
    for _, _, frames in samples(args.script):
        if not frames:
            continue
        total += 1
        if any(mark in symbol for symbol, _ in frames for mark in SETUP):
            continue
        steady += 1
        owner, via = None, None
        for symbol, module in frames:
            if not module.startswith(SYSTEM):
                owner = module
                break
            via = via or symbol
        owner = owner or 'system (no caller)'
        owners[owner] += 1
        if args.module in owner:
            leaf = frames[0][0] if via is None else f'{via} <- {symbol}'
            hot[leaf] += 1
    print(f'{total} samples, {steady} in the steady run')
    for owner, n in owners.most_common():
        print(f'  {100.0 * n / max(steady, 1):6.2f} %  {owner}')
    if hot:
        print(f'hottest in {args.module}:')
        for leaf, n in hot.most_common(15):
            print(f'  {100.0 * n / max(steady, 1):6.2f} %  {leaf}')


if __name__ == '__main__':
    main()
