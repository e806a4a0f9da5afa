#!/usr/bin/env python3
"""Tests of check_deps.py on small made-up module trees."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_deps  # noqa: E402


def module(name, links=(), public=()):
    """A manifest entry; a link written "private:x" is linked PRIVATE."""
    plain = [l.removeprefix("private:") for l in links]
    iface = [("$<LINK_ONLY:%s>" % p) if l.startswith("private:") else p for l, p in zip(links, plain)]
    return {"name": name, "dir": "src/" + name, "files": [], "links": plain, "interface": iface,
            "public_headers": list(public)}


class CheckDeps(unittest.TestCase):
    def run_check(self, modules, files):
        with tempfile.TemporaryDirectory() as root:
            for m in modules:
                os.makedirs(os.path.join(root, m["dir"]), exist_ok=True)
            for path, text in files.items():
                with open(os.path.join(root, path), "w", encoding="utf-8") as fh:
                    fh.write(text)
            return check_deps.check({"source_dir": root, "modules": modules})

    def test_cases(self):
        base = module("base", public=["a.h"])
        cases = [
            ("a sound tree",
             [base, module("log", ["quill_base"], ["log.h"])],
             {"src/base/a.h": "", "src/log/log.h": '#include "base/a.h"\n'}, []),
            ("an include of a module not linked",
             [base, module("log", [], ["log.h"])],
             {"src/base/a.h": "", "src/log/log.cpp": '#include "base/a.h"\n'},
             ["src/log/log.cpp: includes base/a.h but log does not link quill_base"]),
            ("an include of a module above",
             [base, module("log", ["quill_base"], ["log.h"])],
             {"src/base/a.cpp": '#include "log/log.h"\n', "src/base/a.h": "", "src/log/log.h": '#include "base/a.h"\n'},
             ["src/base/a.cpp: includes log/log.h of a module above base",
              "src/base/a.cpp: includes log/log.h but base does not link quill_log"]),
            ("a link upwards",
             [module("base", ["quill_log"], ["a.h"]), module("log", [], ["log.h"])],
             {"src/base/a.h": '#include "log/log.h"\n', "src/log/log.h": ""},
             ["base: links quill_log, which is not below it",
              "src/base/a.h: includes log/log.h of a module above base"]),
            ("a private header of another module",
             [base, module("log", ["quill_base"], ["log.h"])],
             {"src/base/a.h": "", "src/base/b.h": "", "src/log/log.cpp": '#include "base/b.h"\n'},
             ["src/log/log.cpp: includes base/b.h, which is private to base"]),
            ("a public header that needs a private dependency",
             [base, module("log", ["private:quill_base"], ["log.h"])],
             {"src/base/a.h": "", "src/log/log.h": '#include "base/a.h"\n'},
             ["src/log/log.h: public header includes base/a.h, but log links quill_base PRIVATE"]),
            ("a public header that includes a private one of its module",
             [module("base", [], ["a.h"])],
             {"src/base/a.h": '#include "base/b.h"\n', "src/base/b.h": ""},
             ["src/base/a.h: public header includes base/b.h, which is private"]),
            ("a link without an include",
             [base, module("log", ["quill_base"], ["log.h"])],
             {"src/base/a.h": "", "src/log/log.h": ""},
             ["log: links quill_base but includes none of its headers"]),
            ("a third-party library linked PUBLIC",
             [module("base", ["Boost::headers", "Threads::Threads"], ["a.h"])],
             {"src/base/a.h": ""},
             ["base: links Boost::headers PUBLIC; third-party libraries are linked PRIVATE"]),
        ]
        for name, modules, files, want in cases:
            with self.subTest(name):
                self.assertEqual(self.run_check(modules, files), want)


if __name__ == "__main__":
    unittest.main()
