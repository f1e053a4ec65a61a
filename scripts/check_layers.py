#!/usr/bin/env python3
"""Checks the SDK's includes against its layer order.

Each folder belongs to one layer; a file may include headers of its own layer and of lower
ones. Prints every upward include, every include cycle between folders (outside the bex
and core folders, whose files call one another both ways by design) and every relative
include that leaves its folder ("../x.h"): a folder's headers are reached through the include
directories its target is given, so that the build sees each use. That holds for the tests,
fuzzers and benches as well, which reach the SDK the same way. Exit 1 when any is found.
scripts/check_layers.py [ROOT] [--graph] [--layers L1,L2,...]
  --graph: also print which layer uses which
  --layers: check only the includes made by files of these layers (cycles are then left out)
"""
import collections
import os
import re
import sys

ORDER = ['kosu', 'base', 'wire', 'bex', 'net', 'reports', 'media', 'core']
FOLDERS = [  # longest prefix wins
    ('kosu/', 'kosu'),
    ('mivo/lib/', 'base'), ('mivo/utils/', 'base'), ('mivo/include/', 'base'), ('mivo/rtc/base/', 'base'),
    ('mivo/rtc/wev/', 'wire'), ('mivo/rtc/net_common/', 'wire'), ('mivo/rtc/crypto/', 'wire'),
    ('mivo/rtc/rsfec/', 'wire'), ('mivo/rtc/video/', 'wire'), ('mivo/rtc/rtp/', 'wire'),
    ('mivo/rtc/p2p/msg/', 'wire'),
    ('mivo/bex/', 'bex'),
    ('mivo/rtc/net_client/', 'net'), ('mivo/rtc/transport/', 'net'),
    ('mivo/pelmo/', 'reports'),
    ('mivo/rtc/audio/', 'media'), ('mivo/rtc/video_stream/', 'media'),
    ('mivo/rtc/congestion_controller/', 'media'), ('mivo/rtc/rdt/', 'media'),
    ('mivo/rtc/datastream/', 'media'), ('mivo/rtc/p2p/', 'media'),
    ('mivo/rtc/', 'core'),
]
# Trees whose files are read for relative includes; a folder tests/layers/*_probe is a
# fixture of this script's own test.
RELATIVE_TOPS = ('kosu', 'mivo', 'example', 'testnet', 'tests', 'fuzz', 'bench')
RELATIVE = re.compile(r'^\s*#\s*include\s*["<]([^">]*)[">]')


def relative_includes(root, only):
    """Includes whose path climbs out of the including file's folder."""
    found = []
    for top in RELATIVE_TOPS:
        for dp, dns, fn in os.walk(os.path.join(root, top)):
            rel = os.path.relpath(dp, root)
            dns[:] = sorted(d for d in dns
                            if not (rel == os.path.join('tests', 'layers') and d.endswith('_probe')))
            for f in sorted(fn):
                if not f.endswith(('.cc', '.c', '.h', '.cpp', '.hpp')):
                    continue
                path = os.path.normpath(os.path.join(rel, f))
                if only is not None and layer(path) not in only:
                    continue
                with open(os.path.join(dp, f), errors='replace') as fh:
                    for line in fh:
                        m = RELATIVE.match(line)
                        if m and '..' in m.group(1).replace('\\', '/').split('/'):
                            found.append('%s includes %s' % (path, m.group(1)))
    return found


# Folders whose files may include one another both ways.
CYCLE_OK = [lambda d: d.startswith('mivo/bex'),
            lambda d: d in ('mivo/rtc', 'mivo/rtc/service', 'mivo/rtc/rtm')]


def layer(path):
    best = None
    for prefix, name in FOLDERS:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, name)
    return best[1] if best else None


def main():
    argv = sys.argv[1:]
    only = None
    if '--layers' in argv:
        i = argv.index('--layers')
        if i + 1 >= len(argv):
            sys.exit('check_layers: --layers needs a list, e.g. base,wire')
        only = set(argv[i + 1].split(','))
        unknown = only - set(ORDER)
        if unknown:
            sys.exit('check_layers: unknown layers %s (known: %s)' % (
                ','.join(sorted(unknown)), ','.join(ORDER)))
        del argv[i:i + 2]
    args = [a for a in argv if not a.startswith('--')]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    files = []
    for top in ('kosu', 'mivo'):
        for dp, _, fn in os.walk(os.path.join(root, top)):
            files += [os.path.relpath(os.path.join(dp, f), root) for f in fn
                      if f.endswith(('.cc', '.c', '.h'))]
    known = set(files)
    byname = collections.defaultdict(list)
    for f in files:
        byname[os.path.basename(f)].append(f)
    inc = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    upward, uses, dir_edges = [], collections.Counter(), collections.defaultdict(set)
    for f in sorted(files):
        lf = layer(f)
        with open(os.path.join(root, f), errors='replace') as fh:
            for line in fh:
                m = inc.match(line)
                if not m:
                    continue
                name = m.group(1)
                cands = [c for c in (os.path.normpath(os.path.join(os.path.dirname(f), name)),
                                     'mivo/' + name, 'mivo/lib/' + name, 'kosu/' + name) if c in known]
                cands += [c for c in byname.get(os.path.basename(name), []) if c.endswith(name)]
                if not cands:
                    continue
                t = cands[0]
                lt = layer(t)
                if lf is None or lt is None:
                    continue
                uses[(lf, lt)] += 1
                if ORDER.index(lt) > ORDER.index(lf) and (only is None or lf in only):
                    upward.append('%s includes %s (%s above %s)' % (f, t, lt, lf))
                df, dt = os.path.dirname(f), os.path.dirname(t)
                if df != dt:
                    dir_edges[df].add(dt)
    # Strongly connected folders (Tarjan).
    index, low, stack, on, sccs, n = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = n[0]
        n[0] += 1
        stack.append(v)
        on.add(v)
        for w in dir_edges.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                sccs.append(sorted(comp))
    sys.setrecursionlimit(10000)
    for v in sorted(set(dir_edges) | {d for s in dir_edges.values() for d in s}):
        if v not in index:
            visit(v)
    cycles = [c for c in sccs if not any(all(ok(d) for d in c) for ok in CYCLE_OK)]
    if only is not None:
        cycles = []  # a cycle always has an upward edge; the one from these layers is listed
    relative = relative_includes(root, only)
    for u in upward:
        print('upward include:', u)
    for r in relative:
        print('relative include:', r)
    for c in cycles:
        print('folder cycle:', ' '.join(c))
    if '--graph' in argv:
        for lf in ORDER:
            print('%-8s uses %s' % (lf, ', '.join('%s (%d)' % (lt, uses[(lf, lt)]) for lt in ORDER
                                              if lt != lf and uses[(lf, lt)])))
    print('check_layers: %d upward includes, %d folder cycles, %d relative includes' % (
        len(upward), len(cycles), len(relative)))
    return 1 if upward or cycles or relative else 0


if __name__ == '__main__':
    sys.exit(main())
