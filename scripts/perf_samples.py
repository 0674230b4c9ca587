"""Samples of `perf script -F comm,tid,time,ip,sym,dso` text, shared by the profile splitters."""
import re

# Modules whose samples belong to the first of ours above them on the stack.
SYSTEM = ('libc.so', 'libc-', 'libstdc++', 'libgcc_s', 'libm.so', 'ld-linux', '[kernel', '[vdso', '[unknown')
HEADER = re.compile(r'^(.*?)\s+(\d+)\s+(\d+\.\d+):')


def samples(path):
    """(comm, time, frames) per sample; frames leaf first as (symbol, module), inlined callers joined
    into their frame's symbol. comm and time are None when the sample's header line does not parse."""
    head, frames, inlined = None, [], []
    for line in open(path, errors='replace'):
        if not line.strip():
            if head or frames:
                yield (head or (None, None)) + (frames,)
            head, frames, inlined = None, [], []
            continue
        if not line[0].isspace():
            m = HEADER.match(line)
            head = (m.group(1).strip(), float(m.group(3))) if m else None
            frames, inlined = [], []
            continue
        parts = line.strip().split(' ', 1)
        if len(parts) < 2:
            continue
        symbol, _, module = parts[1].rpartition(' (')
        module = module.rstrip(')').split('/')[-1]
        if module == 'inlined':
            inlined.append(symbol)
            continue
        frames.append((' < '.join(inlined + [symbol]), module))
        inlined = []
    if head or frames:
        yield (head or (None, None)) + (frames,)
