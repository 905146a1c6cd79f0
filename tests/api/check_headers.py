#!/usr/bin/env python3
"""Checks that the public headers can be used as a C or C++ caller uses them.

- pinpoint.h alone compiles as C99 with -Wall -Werror, and it includes every header beside it;
- every header of the folder compiles alone, twice in one translation unit (include guards), as
  C99 (-Wstrict-prototypes: a C declaration without parameters must say void) and as C++17.

usage: check_headers.py <C compiler> <C++ compiler> <include folder>
"""
import os
import re
import subprocess
import sys
import tempfile

C_FLAGS = ["-std=c99", "-Wall", "-Werror", "-fsyntax-only"]
CXX_FLAGS = ["-std=c++17", "-Wall", "-Werror", "-fsyntax-only"]


def compile_problem(compiler, flags, include_root, source, suffix):
    """The compiler's message for source, or None when it compiles."""
    with tempfile.NamedTemporaryFile("w", suffix=suffix, delete=False) as f:
        f.write(source)
    try:
        run = subprocess.run([compiler, *flags, "-I", include_root, f.name], capture_output=True,
                             text=True)
    finally:
        os.unlink(f.name)
    return None if run.returncode == 0 else (run.stdout + run.stderr).strip()


def main():
    c_compiler, cxx_compiler, folder = sys.argv[1:4]
    include_root = os.path.dirname(os.path.abspath(folder))
    package = os.path.basename(os.path.abspath(folder))
    headers = sorted(name for name in os.listdir(folder) if name.endswith(".h"))
    problems = []

    def check(label, compiler, flags, source, suffix):
        message = compile_problem(compiler, flags, include_root, source, suffix)
        if message is not None:
            problems.append(f"{label}:\n{message}")

    check("C file including only pinpoint.h", c_compiler, C_FLAGS,
          f'#include "{package}/pinpoint.h"\nint main(void) {{ return 0; }}\n', ".c")

    with open(os.path.join(folder, "pinpoint.h")) as f:
        umbrella = set(re.findall(rf'^#include "{package}/([\w.]+)"', f.read(), flags=re.M))
    problems += [f"pinpoint.h does not include {name}" for name in headers
                 if name != "pinpoint.h" and name not in umbrella]

    for name in headers:
        twice = f'#include "{package}/{name}"\n' * 2
        check(f"{name} alone as C", c_compiler, C_FLAGS + ["-Wstrict-prototypes"], twice, ".c")
        check(f"{name} alone as C++", cxx_compiler, CXX_FLAGS, twice, ".cpp")

    for p in problems:
        print(p)
    print(f"{len(headers)} headers checked")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
