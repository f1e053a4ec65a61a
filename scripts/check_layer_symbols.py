#!/usr/bin/env python3
"""Checks the SDK's static archives against its layer order.

An include the layer's folders do not offer fails to compile, but a declaration written by
hand (extern "C" plus a call) compiles and links, so the archives are read too: no layer may
leave undefined a symbol that only a higher layer defines. A symbol no layer defines (the C
library, mbedtls, opus, the sanitizers) is never one.
scripts/check_layer_symbols.py --nm NM LAYER=ARCHIVE[,ARCHIVE...] ...
  the layers bottom to top; exit 1 when an archive reaches up.
"""
import collections
import subprocess
import sys

# nm's types: upper case is global. U, and weak w and v, are references.
UNDEFINED = {'U', 'w', 'v'}


def read_archive(nm, path):
    """(defined, undefined): defined maps a global symbol to the members defining it;
    undefined maps a member to the symbols it leaves undefined."""
    out = subprocess.run([nm, '-P', path], check=True, stdout=subprocess.PIPE,
                         universal_newlines=True).stdout
    defined, undefined = collections.defaultdict(set), collections.defaultdict(set)
    member = path
    for line in out.splitlines():
        if line.endswith(':') and ' ' not in line:
            member = line[:-1]
            continue
        f = line.split()
        if len(f) < 2 or len(f[1]) != 1:
            continue
        name, kind = f[0], f[1]
        if kind in UNDEFINED:
            undefined[member].add(name)
        elif kind.isupper():
            defined[name].add(member)
    return defined, undefined


def main():
    argv = sys.argv[1:]
    if len(argv) < 3 or argv[0] != '--nm':
        sys.exit(__doc__)
    nm = argv[1]
    layers = []
    for arg in argv[2:]:
        name, sep, paths = arg.partition('=')
        if not sep or not paths:
            sys.exit('check_layer_symbols: %r is not LAYER=ARCHIVE[,ARCHIVE...]' % arg)
        layers.append((name, [p for p in paths.split(',') if p]))
    read = [[read_archive(nm, p) for p in paths] for _, paths in layers]
    # The lowest layer defining each symbol.
    lowest = {}
    for i, archives in enumerate(read):
        for defined, _ in archives:
            for sym in defined:
                lowest.setdefault(sym, i)
    upward = []
    for i, archives in enumerate(read):
        for _, undefined in archives:
            for member in sorted(undefined):
                for sym in sorted(undefined[member]):
                    j = lowest.get(sym)
                    if j is not None and j > i:
                        upward.append('%s (%s) uses %s, defined in %s' % (
                            member, layers[i][0], sym, layers[j][0]))
    for u in upward:
        print('upward symbol:', u)
    print('check_layer_symbols: %d upward symbols in %d layers' % (len(upward), len(layers)))
    return 1 if upward else 0


if __name__ == '__main__':
    sys.exit(main())
