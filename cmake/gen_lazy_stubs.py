#!/usr/bin/env python3
"""Writes x86-64 stubs that load shared libraries on their first call.

Every function that the given static archives take from one of the given shared libraries gets a
hidden stub of its own name in the program. The stub jumps through a slot; the slot first points
at a resolver that opens the library (dlopen), looks the function up (dlsym), stores its address in
the slot and jumps there, so each later call costs one indirect jump. A program linked with these
stubs and --as-needed no longer names those libraries, and a run that never calls into them never
loads them.

Usage: gen_lazy_stubs.py --nm NM --objdump OBJDUMP --out FILE.c --lib PATH... --archive A...
"""

import argparse
import subprocess
import sys


def run_nm(nm, args):
    out = subprocess.run([nm] + args, check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def undefined_symbols(nm, archive):
    names = set()
    for line in run_nm(nm, ["-u", "--format=posix", archive]):
        parts = line.split()
        # "name U" lines; member headers end in ':'
        if len(parts) >= 2 and parts[1] in ("U", "w"):
            names.add(parts[0].split("@")[0])
    return names


def defined_symbols(nm, library):
    functions, data = set(), set()
    for line in run_nm(nm, ["-D", "--defined-only", "--format=posix", library]):
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0].split("@")[0], parts[1]
        if kind in ("T", "W", "i"):
            functions.add(name)
        elif kind in ("B", "D", "R", "V", "G", "S"):
            data.add(name)
    return functions, data


def soname_of(objdump, library):
    for line in subprocess.run([objdump, "-p", library], check=True, capture_output=True, text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "SONAME":
            return parts[1]
    raise SystemExit("lazy stubs: %s has no SONAME" % library)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nm", required=True)
    p.add_argument("--objdump", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--lib", action="append", default=[], help="a shared library to load lazily")
    p.add_argument("--archive", action="append", default=[])
    a = p.parse_args()

    wanted = set()
    for archive in a.archive:
        wanted |= undefined_symbols(a.nm, archive)

    libs = []  # sonames, in the order given
    stubs = []  # (symbol, library index)
    taken = set()
    for path in a.lib:
        soname = soname_of(a.objdump, path)
        if soname in libs:
            continue
        functions, data = defined_symbols(a.nm, path)
        used_data = sorted(wanted & data)
        if used_data:
            # A data object cannot go through a stub: the linker keeps that library as it is.
            print("lazy stubs: %s stays linked, its data is used: %s" % (soname, " ".join(used_data)),
                  file=sys.stderr)
            continue
        index = len(libs)
        libs.append(soname)
        for name in sorted(wanted & functions):
            if name not in taken:
                taken.add(name)
                stubs.append((name, index))

    asm = ["\t.pushsection .text"]
    for i, (name, _) in enumerate(stubs):
        asm += [
            "\t.globl %s" % name,
            "\t.hidden %s" % name,
            "\t.type %s, @function" % name,
            "\t.p2align 4",
            "%s:" % name,
            "\tjmp *kestrio_lazy_slots+%d(%%rip)" % (8 * i),
            "\t.size %s, .-%s" % (name, name),
            ".Lresolve_%d:" % i,
            "\tpushq $%d" % i,
            "\tjmp kestrio_lazy_enter",
        ]
    # The common entry: the stub's index and the caller's return address are on the stack; every
    # register that can carry an argument is kept across the lookup.
    asm += [
        "\t.p2align 4",
        "\t.type kestrio_lazy_enter, @function",
        "kestrio_lazy_enter:",
        "\tpushq %rbp",
        "\tmovq %rsp, %rbp",
        "\tpushq %rdi", "\tpushq %rsi", "\tpushq %rdx", "\tpushq %rcx",
        "\tpushq %r8", "\tpushq %r9", "\tpushq %rax", "\tpushq %r10",
        "\tandq $-16, %rsp",
        "\tsubq $128, %rsp",
    ]
    asm += ["\tmovdqu %%xmm%d, %d(%%rsp)" % (r, 16 * r) for r in range(8)]
    asm += [
        "\tmovq 8(%rbp), %rdi",
        "\tcall kestrio_lazy_resolve",
        "\tmovq %rax, %r11",
    ]
    asm += ["\tmovdqu %d(%%rsp), %%xmm%d" % (16 * r, r) for r in range(8)]
    asm += [
        "\tleaq -64(%rbp), %rsp",
        "\tpopq %r10", "\tpopq %rax", "\tpopq %r9", "\tpopq %r8",
        "\tpopq %rcx", "\tpopq %rdx", "\tpopq %rsi", "\tpopq %rdi",
        "\tpopq %rbp",
        "\taddq $8, %rsp",
        "\tjmp *%r11",
        "\t.size kestrio_lazy_enter, .-kestrio_lazy_enter",
        "\t.popsection",
        "\t.pushsection .data",
        "\t.p2align 3",
        "\t.globl kestrio_lazy_slots",
        "\t.hidden kestrio_lazy_slots",
        "kestrio_lazy_slots:",
    ]
    asm += ["\t.quad .Lresolve_%d" % i for i in range(len(stubs))]
    if not stubs:
        asm.append("\t.quad 0")
    asm.append("\t.popsection")

    c = [
        "/* Generated by gen_lazy_stubs.py; do not edit. */",
        "#include <dlfcn.h>",
        "#include <stdio.h>",
        "#include <stdlib.h>",
        "",
        "extern __attribute__((visibility(\"hidden\"))) void* kestrio_lazy_slots[];",
        "static const char* const kLibs[] = {%s};" % ", ".join('"%s"' % s for s in libs or ["0"]),
        "static void* g_handles[%d];" % max(len(libs), 1),
        "static const char* const kNames[] = {%s};" % ", ".join('"%s"' % n for n, _ in stubs or [("0", 0)]),
        "static const unsigned char kLibOf[] = {%s};" % ", ".join(str(l) for _, l in stubs or [("0", 0)]),
        "",
        "/* Called by the stubs' common entry with the stub's index; gives the function's address. */",
        "__attribute__((visibility(\"hidden\"))) void* kestrio_lazy_resolve(unsigned long index) {",
        "  const unsigned lib = kLibOf[index];",
        "  void* handle = __atomic_load_n(&g_handles[lib], __ATOMIC_ACQUIRE);",
        "  if (!handle) {",
        "    /* dlopen counts its references: two threads that race here share one loaded library. */",
        "    handle = dlopen(kLibs[lib], RTLD_NOW | RTLD_GLOBAL);",
        "    if (!handle) {",
        "      fprintf(stderr, \"cannot load %s: %s\\n\", kLibs[lib], dlerror());",
        "      abort();",
        "    }",
        "    __atomic_store_n(&g_handles[lib], handle, __ATOMIC_RELEASE);",
        "  }",
        "  void* fn = dlsym(handle, kNames[index]);",
        "  if (!fn) {",
        "    fprintf(stderr, \"cannot find %s in %s\\n\", kNames[index], kLibs[lib]);",
        "    abort();",
        "  }",
        "  __atomic_store_n(&kestrio_lazy_slots[index], fn, __ATOMIC_RELEASE);",
        "  return fn;",
        "}",
    ]

    def write(path, lines):
        text = "\n".join(lines) + "\n"
        try:
            with open(path) as f:
                if f.read() == text:
                    return
        except OSError:
            pass
        with open(path, "w") as f:
            f.write(text)

    c.append("")
    c.append("__asm__(")
    c += ['    "%s\\n"' % line.replace("\\", "\\\\").replace('"', '\\"') for line in asm]
    c.append(");")
    write(a.out, c)
    print("lazy stubs: %d functions from %s" % (len(stubs), ", ".join(libs)), file=sys.stderr)


if __name__ == "__main__":
    main()
