#!/usr/bin/env python3
"""Checks libpinpoint.so's dynamic symbol table against the library's declared interface.

Every C function declared PINPOINT_API in the public headers (pinpoint.h and the family headers
beside it) must be exported, and every C++ name in
cpp_exports.txt (class-qualified, without parameters) must be exported at least once. Nothing else
may be exported.

usage: check_exports.py <libpinpoint.so> <pinpoint.h> <cpp_exports.txt>
"""
import os
import re
import subprocess
import sys


def declared_c_functions(header_text):
    # C++-only parts of the header (constructors of records, handle typedefs) are not C exports.
    c_only = re.sub(r"#ifdef __cplusplus.*?#(?:else|endif)", "", header_text, flags=re.S)
    c_only = re.sub(r"/\*.*?\*/", "", c_only, flags=re.S)
    c_only = re.sub(r"^\s*#.*$", "", c_only, flags=re.M)
    return set(re.findall(r"PINPOINT_API\s+[^;(]*?\b(\w+)\s*\(", c_only))


def declared_cpp_names(path):
    with open(path) as f:
        return {line.strip() for line in f if line.strip() and not line.startswith("#")}


def exported_symbols(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True,
                         text=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if len(line.split()) >= 3]
    # Linker-defined markers are not part of the interface.
    return [s for s in symbols if s not in ("_init", "_fini", "__bss_start", "_edata", "_end")]


def qualified_name(mangled):
    name = subprocess.run(["c++filt", "-p", mangled], check=True, capture_output=True,
                          text=True).stdout.strip()
    return name.replace("[abi:cxx11]", "")


def main():
    library, header, cpp_list = sys.argv[1:4]
    # The umbrella header and the family headers beside it.
    folder = os.path.dirname(header)
    c_declared = set()
    for name in sorted(os.listdir(folder)):
        if name.endswith(".h"):
            with open(os.path.join(folder, name)) as f:
                c_declared |= declared_c_functions(f.read())
    cpp_declared = declared_cpp_names(cpp_list)

    exported_c, exported_cpp = set(), {}
    for symbol in exported_symbols(library):
        if symbol.startswith("_Z"):
            exported_cpp.setdefault(qualified_name(symbol), []).append(symbol)
        else:
            exported_c.add(symbol)

    problems = []
    problems += [f"declared in the header but not exported: {n}" for n in sorted(c_declared - exported_c)]
    problems += [f"exported but not declared in the header: {n}" for n in sorted(exported_c - c_declared)]
    problems += [f"listed C++ export missing: {n}" for n in sorted(cpp_declared - exported_cpp.keys())]
    problems += [f"C++ symbol exported but not listed: {n} ({', '.join(exported_cpp[n])})"
                 for n in sorted(exported_cpp.keys() - cpp_declared)]
    for p in problems:
        print(p)
    print(f"{len(exported_c)} C and {sum(map(len, exported_cpp.values()))} C++ symbols checked")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
