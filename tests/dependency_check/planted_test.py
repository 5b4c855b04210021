#!/usr/bin/env python3
"""scripts/check-dependencies on tiny configured trees: it must fail on a cycle of targets, on a cycle of
folders (an include that climbs into a folder standing on the includer's) and on an include of a target that
is not linked, and pass where every include is declared and points down."""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(REPO, "scripts", "check-dependencies")

# Library a in src/a, b in src/b, and c in src/a/c: a folder that is a target of its own inside a's.
HEADERS = {
    "src/a/a.h": "#pragma once\n",
    "src/b/b.h": "#pragma once\n",
    "src/a/c/c.h": "#pragma once\n",
    "src/a/detail/util.h": "#pragma once\n",  # no target of its own: a's
}


def tree(links, includes):
    """links: {lib: [deps]}; includes: {file: [headers]}."""
    files = dict(HEADERS)
    for lib, folder in (("a", "src/a"), ("b", "src/b"), ("c", "src/a/c")):
        files[f"{folder}/{lib}.cpp"] = f'#include "{folder[4:]}/{lib}.h"\n'
    for path, headers in includes.items():
        files[path] = files.get(path, "") + "".join(f'#include "{h}"\n' for h in headers)
    cmake = [
        "cmake_minimum_required(VERSION 3.25)",
        "project(planted LANGUAGES CXX)",
        f"include({REPO}/cmake/dependency_graph.cmake)",
    ]
    for lib, folder in (("a", "src/a"), ("b", "src/b"), ("c", "src/a/c")):
        cmake.append(f"add_library({lib} STATIC {folder}/{lib}.cpp)")
        cmake.append(f"target_include_directories({lib} PUBLIC ${{CMAKE_SOURCE_DIR}}/src)")
    for lib, deps in links.items():
        cmake.append(f"target_link_libraries({lib} PUBLIC {' '.join(deps)})")
    files["CMakeLists.txt"] = "\n".join(cmake) + "\n"
    return files


def check(files):
    with tempfile.TemporaryDirectory(prefix="gw-deps-") as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        build = os.path.join(root, "build")
        subprocess.run(["cmake", "-S", root, "-B", build, "-G", "Ninja"], check=True, capture_output=True)
        r = subprocess.run([sys.executable, CHECK, build], capture_output=True, text=True)
        return r.returncode, r.stdout


# Each tree takes a configure run; they run side by side.
TREES = {
    # Direct and transitive links, and a header-only subfolder of a's own.
    "declared": tree({"a": ["c"], "c": ["b"]}, {"src/a/a.cpp": ["b/b.h", "a/c/c.h", "a/detail/util.h"]}),
    # b, which a stands on, links and includes c in a's folder: no two targets form a cycle, the folders do.
    "climbing": tree({"a": ["b"], "b": ["c"]}, {"src/a/a.cpp": ["b/b.h"], "src/b/b.cpp": ["a/c/c.h"]}),
    # b reaches up into a without linking it.
    "upward": tree({"a": ["b"]}, {"src/b/b.cpp": ["a/a.h"]}),
    # A header of a folder that is its own target belongs to that target, not to the parent's.
    "subfolder": tree({"a": ["b"]}, {"src/a/a.h": ["a/c/c.h"]}),
    "cycle": tree({"a": ["b"], "b": ["a"]}, {"src/a/a.cpp": ["b/b.h"], "src/b/b.cpp": ["a/a.h"]}),
}


def fenced_tree(includes):
    """src/app, linking its registry in src/app/handle, and src/b beside it."""
    files = {
        "src/app/handle/registry.h": "#pragma once\n",
        "src/app/handle/registry.cpp": '#include "app/handle/registry.h"\n',
        "src/app/app.cpp": '#include "app/handle/registry.h"\n',
        "src/b/b.h": "#pragma once\n",
        "src/b/b.cpp": '#include "b/b.h"\n',
    }
    for path, headers in includes.items():
        files[path] = files.get(path, "") + "".join(f'#include "{h}"\n' for h in headers)
    files["CMakeLists.txt"] = "\n".join([
        "cmake_minimum_required(VERSION 3.25)",
        "project(planted LANGUAGES CXX)",
        f"include({REPO}/cmake/dependency_graph.cmake)",
        "add_library(registry STATIC src/app/handle/registry.cpp)",
        "add_library(b STATIC src/b/b.cpp)",
        "add_library(app STATIC src/app/app.cpp)",
        "target_include_directories(registry PUBLIC ${CMAKE_SOURCE_DIR}/src)",
        "target_include_directories(b PUBLIC ${CMAKE_SOURCE_DIR}/src)",
        "target_link_libraries(app PUBLIC registry)",
        # b links the registry, so only the fence can refuse its include.
        "target_link_libraries(b PUBLIC registry)",
    ]) + "\n"
    return files


TREES.update({
    "fenced": fenced_tree({}),
    # A folder outside src/app that links the registry still may not include it.
    "registry_below": fenced_tree({"src/b/b.h": ["app/handle/registry.h"]}),
})


class PlantedTrees(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with concurrent.futures.ThreadPoolExecutor(len(TREES)) as pool:
            cls.results = dict(zip(TREES, pool.map(check, TREES.values())))

    def test_declared_includes_pass(self):
        code, out = self.results["declared"]
        self.assertEqual(code, 0, out)

    def test_undeclared_includes_fail(self):
        for name, expected in (("upward", "src/b/b.cpp:2: includes a/a.h of a, but b does not link a"),
                               ("subfolder", "src/a/a.h:2: includes a/c/c.h of c, but a does not link c")):
            with self.subTest(name):
                code, out = self.results[name]
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_an_include_that_climbs_fails(self):
        code, out = self.results["climbing"]
        self.assertEqual(code, 1, out)
        self.assertIn("folders src/a, src/b stand on each other: a links b (src/a/a.cpp:2 includes b/b.h); "
                      "b links c (src/b/b.cpp:2 includes a/c/c.h)", out)

    def test_a_cycle_fails(self):
        code, out = self.results["cycle"]
        self.assertEqual(code, 1, out)
        self.assertIn("cycle between a, b", out)
        self.assertIn("src/b/b.cpp:2 includes a/a.h", out)

    def test_fences_hold(self):
        code, out = self.results["fenced"]
        self.assertEqual(code, 0, out)
        code, out = self.results["registry_below"]
        self.assertEqual(code, 1, out)
        self.assertIn("src/b/b.h:2: includes app/handle/registry.h: the application registry stays inside src/app", out)


if __name__ == "__main__":
    unittest.main()
