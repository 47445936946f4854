#!/usr/bin/env python3
"""Keeps the daemon's family libraries honest.

The folders under cmd/qvd/daemon are libraries (qv_daemon_<folder>, the
slash of a folder one level down, hosted/gateway say, an underscore) whose
dependencies cmd/qvd/daemon/CMakeLists.txt declares. A static library may
name another that names it back, and the linker would take the pair as one;
so this refuses (a) a cycle among the declared dependencies and (b) a file
of a family that includes a header of a folder its family does not declare,
or of the composition root above every family, so that the declarations say
what the code does. Tests and the whole-daemon fixtures (testing/) link the
whole daemon and may include anything.

usage: daemon_families.py DAEMON_DIR FAMILY=dep,dep ... [--print] [--stamp FILE]
"""
import os
import re
import sys

INC = re.compile(r'^\s*#\s*include\s+"cmd/qvd/daemon/([^"]+)"', re.M)
TEST = re.compile(r'_(ns)?test\.(cpp|h)$')


def lib(family):
    return 'qv_daemon_' + family.replace('/', '_')


def main(argv):
    root = argv[1]
    deps, order, printing, stamp = {}, [], False, None
    rest = iter(argv[2:])
    for a in rest:
        if a == '--print':
            printing = True
        elif a == '--stamp':
            stamp = next(rest)
        else:
            name, _, ds = a.partition('=')
            deps[name] = [d for d in ds.split(',') if d]
            order.append(name)
    errors = []
    for f, ds in deps.items():
        for d in ds:
            if d not in deps:
                errors.append(f'{lib(f)} declares {lib(d)}, which is no family')
    # A cycle among the declarations, found by a walk that keeps its path.
    state, path = {}, []

    def walk(f):
        state[f] = 'open'
        path.append(f)
        for d in deps.get(f, []):
            if state.get(d) == 'open':
                loop = path[path.index(d):] + [d]
                errors.append('the daemon\'s families depend on each other in a cycle: ' +
                              ' -> '.join(lib(x) for x in loop))
            elif d in deps and d not in state:
                walk(d)
        path.pop()
        state[f] = 'done'

    for f in order:
        if f not in state:
            walk(f)
    # A folder no family names would be built by nothing; so would one
    # under a family's folder, which is no part of that family.
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if top != root or d not in ('testing', 'testdata'))
        name = os.path.relpath(top, root).replace(os.sep, '/')
        if top != root and name not in deps and any(x.endswith(('.cpp', '.h')) for x in files):
            errors.append(f'{name}/ holds sources, yet no family of qv_daemon_families is {name}')
    for f in order:
        folder = os.path.join(root, f)
        if not os.path.isdir(folder):
            errors.append(f'{lib(f)}: no folder {folder}')
            continue
        allowed = set(deps[f]) | {f}
        for name in sorted(os.listdir(folder)):
            if not name.endswith(('.cpp', '.h')) or TEST.search(name):
                continue
            text = open(os.path.join(folder, name), encoding='utf-8', errors='replace').read()
            for inc in INC.findall(text):
                owner = os.path.dirname(inc)
                if owner == 'testing':
                    errors.append(f'{f}/{name} includes {inc}: the fixtures are for tests only')
                elif owner == '':
                    errors.append(f'{f}/{name} includes {inc}, of the composition root above every family')
                elif owner not in allowed:
                    errors.append(f'{f}/{name} includes {inc}, yet {lib(f)} does not declare {lib(owner)}')
    if errors:
        print('\n'.join(errors), file=sys.stderr)
        return 1
    if printing:
        for f in order:
            print(f'- `{f}/` ({lib(f)}): ' + (', '.join(f'`{d}/`' for d in deps[f]) or 'no other family'))
    if stamp:
        open(stamp, 'w').write('ok\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
