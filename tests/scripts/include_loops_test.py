#!/usr/bin/env python3
"""The include-loop check on small trees: loops of every length among folders and among
modules fail and are named with the files that make them; includes that run one way pass."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "include_loops.py")

APP = "apps/desktop/native"
CORE = "libs/core"


def header(lib, prefix, path):
    return f"{lib}/include/{prefix}/{path}"


def app_header(path):
    return header(APP, "quillmar/desktop", path)


def include(path):
    return f'#include "quillmar/desktop/{path}"\n'


class IncludeLoops(unittest.TestCase):
    def check(self, files):
        with tempfile.TemporaryDirectory() as tree:
            for path, text in files.items():
                full = os.path.join(tree, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as out:
                    out.write(text)
            done = subprocess.run([sys.executable, CHECK, tree], capture_output=True, text=True,
                                  check=False)
            return done.returncode, done.stdout

    def test_loops_of_any_length_fail_and_name_their_files(self):
        cases = [
            ("a pair of folders",
             {app_header("a/a.hpp"): "", app_header("b/b.hpp"): "",
              f"{APP}/src/a/a.cpp": include("b/b.hpp"), f"{APP}/src/b/b.cpp": include("a/a.hpp")},
             ["folders a, b include each other in a loop", f"a -> b: {APP}/src/a/a.cpp",
              f"b -> a: {APP}/src/b/b.cpp"]),
            ("three folders through their sources",
             {app_header("a/a.hpp"): "", app_header("b/b.hpp"): "", app_header("c/c.hpp"): "",
              f"{APP}/src/a/a.cpp": include("b/b.hpp"), f"{APP}/src/b/b.cpp": include("c/c.hpp"),
              f"{APP}/src/c/c_linux.cpp": include("a/a.hpp")},
             ["folders a, b, c include each other in a loop", "a -> b -> c -> a",
              f"c -> a: {APP}/src/c/c_linux.cpp"]),
            ("four modules of one folder, a header among the steps",
             {header(CORE, "quillmar/core", "x/m1.hpp"): '#include "quillmar/core/x/m2.hpp"\n',
              header(CORE, "quillmar/core", "x/m2.hpp"): "",
              header(CORE, "quillmar/core", "x/m3.hpp"): "",
              header(CORE, "quillmar/core", "x/m4.hpp"): "",
              f"{CORE}/src/x/m2.cpp": '#include "quillmar/core/x/m3.hpp"\n',
              f"{CORE}/src/x/m3.cpp": '#include "quillmar/core/x/m4.hpp"\n',
              f"{CORE}/src/x/m4.cpp": '#include "quillmar/core/x/m1.hpp"\n'},
             ["modules m1, m2, m3, m4 include each other in a loop", "m1 -> m2 -> m3 -> m4 -> m1",
              "m1 -> m2: libs/core/include/quillmar/core/x/m1.hpp"]),
        ]
        for name, files, lines in cases:
            with self.subTest(name):
                status, report = self.check(files)
                self.assertEqual(status, 1, report)
                for line in lines:
                    self.assertIn(line, report)

    def test_every_include_of_a_loop_is_shown(self):
        # Two loops share a folder: the report shows both ways back, not only the shortest.
        status, report = self.check({
            app_header("a/a.hpp"): "", app_header("b/b.hpp"): "", app_header("c/c.hpp"): "",
            f"{APP}/src/a/a.cpp": include("b/b.hpp") + include("c/c.hpp"),
            f"{APP}/src/b/b.cpp": include("a/a.hpp"),
            f"{APP}/src/c/c.cpp": include("a/a.hpp")})
        self.assertEqual(status, 1, report)
        self.assertIn("a -> b -> a", report)
        self.assertIn("a -> c -> a", report)

    def test_includes_that_run_one_way_pass(self):
        # A diamond over the shared root, with the toolkit backends beside the root and a
        # module's own backend source that includes another module's header: no loop.
        status, report = self.check({
            app_header("state.hpp"): "",
            f"{APP}/src/state.cpp": include("state.hpp"),
            f"{APP}/src/linux/launch_gtk.cpp": include("state.hpp"),
            app_header("low/low.hpp"): include("state.hpp"),
            app_header("left/left.hpp"): include("low/low.hpp"),
            app_header("right/right.hpp"): include("low/low.hpp"),
            app_header("top/top.hpp"): include("left/left.hpp") + include("right/right.hpp"),
            f"{APP}/src/top/top.cpp": include("top/top.hpp"),
            f"{APP}/src/top/linux/top_gtk.cpp": include("top/top.hpp") + include("left/left.hpp")})
        self.assertEqual((status, report), (0, ""))


if __name__ == "__main__":
    unittest.main()
