#!/usr/bin/env python3
"""Checks that the modules' includes and their CMake link lines agree.

Reads the module manifest that CMake writes into the build tree
(quill_modules.json: the modules from the lowest to the highest, each with its
folder, direct link line, the public part of it, and its public headers) and
the sources, and fails when:

- a module links a module above it (dependencies point down);
- a module includes a header of another module that it does not link, or of
  a module above it;
- a module includes a header that another module keeps private;
- a public header includes a header of a module that is linked PRIVATE, or a
  private header of its own module;
- a module links a module of which it includes nothing;
- a third-party library is linked PUBLIC (only Threads may be).

Usage: check_deps.py <build dir>/quill_modules.json
"""
import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/([^"]+)"', re.M)
PUBLIC_THIRD_PARTY = {"Threads::Threads"}
LINK_ONLY = re.compile(r"^\$<LINK_ONLY:(.*)>$")


def module_of(target, names):
    """The module a link entry names, or None for anything else."""
    if target.startswith("quill_") and target[len("quill_"):] in names:
        return target[len("quill_"):]
    return None


def check(manifest):
    root = manifest["source_dir"]
    modules = manifest["modules"]
    order = {m["name"]: i for i, m in enumerate(modules)}
    names = set(order)
    by_name = {m["name"]: m for m in modules}
    errors = []

    for m in modules:
        name = m["name"]
        folder = os.path.join(root, m["dir"])
        public_entries = [e for e in m["interface"] if not LINK_ONLY.match(e)]
        linked = {}
        for entry in m["links"]:
            dep = module_of(entry, names)
            if dep is None:
                if entry in public_entries and entry not in PUBLIC_THIRD_PARTY:
                    errors.append(f"{name}: links {entry} PUBLIC; third-party libraries are linked PRIVATE")
                continue
            linked[dep] = entry in public_entries
            if order[dep] >= order[name]:
                errors.append(f"{name}: links quill_{dep}, which is not below it")

        files = m["files"] or sorted(f for f in os.listdir(folder) if f.endswith((".h", ".cpp")))
        used = set()
        for f in files:
            path = os.path.join(folder, f)
            rel = os.path.relpath(path, root)
            with open(path, encoding="utf-8") as fh:
                text = fh.read()
            in_public_header = f in m["public_headers"]
            for dep, header in INCLUDE.findall(text):
                if dep not in names:
                    continue
                if dep == name:
                    if in_public_header and header not in m["public_headers"]:
                        errors.append(f"{rel}: public header includes {dep}/{header}, which is private")
                    continue
                used.add(dep)
                if order[dep] > order[name]:
                    errors.append(f"{rel}: includes {dep}/{header} of a module above {name}")
                if dep not in linked:
                    errors.append(f"{rel}: includes {dep}/{header} but {name} does not link quill_{dep}")
                elif in_public_header and not linked[dep]:
                    errors.append(f"{rel}: public header includes {dep}/{header}, "
                                  f"but {name} links quill_{dep} PRIVATE")
                if header not in by_name[dep]["public_headers"]:
                    errors.append(f"{rel}: includes {dep}/{header}, which is private to {dep}")
        for dep in sorted(set(linked) - used):
            errors.append(f"{name}: links quill_{dep} but includes none of its headers")
    return errors


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as fh:
        manifest = json.load(fh)
    errors = check(manifest)
    for e in errors:
        print(e)
    if errors:
        print(f"check_deps: {len(errors)} problem(s)", file=sys.stderr)
        return 1
    print(f"check_deps: {len(manifest['modules'])} targets, includes and link lines agree")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
