#!/usr/bin/env python3
"""Lists the names the public headers declare (functions and extern data)
and writes them as a linker version script, everything else local.

usage: zarn_exports.py OUTPUT HEADER...   (OUTPUT "-": the names, one a line)

A declaration with an assembler label is exported under that name.
Static inline functions, typedefs and macros are no symbols; the C++ kit
is inline only and is not passed."""
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = {"__attribute__", "__extension__", "__asm__", "sizeof", "_Alignas", "alignas"}


def strip(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = re.sub(r"\\\n", " ", text)
    text = re.sub(r"^[ \t]*#[^\n]*", " ", text, flags=re.M)
    text = re.sub(r'extern\s*"C(\+\+)?"\s*(?=\{)', " @EXTERN_C ", text)
    # An assembler label is the symbol's link name.
    text = re.sub(r'__asm__\s*\(\s*"(\w+)"\s*\)', r" @LINK_\1 ", text)
    text = re.sub(r'"(\\.|[^"\\])*"', '""', text)
    return text


def declared(stmt):
    """The name a top-level statement declares as a symbol, or None."""
    words = set(IDENT.findall(stmt))
    label = re.search(r"@LINK_(\w+)", stmt)
    if words & {"typedef", "static", "inline", "template", "using", "namespace"}:
        return None
    depth = 0
    last = None
    for m in re.finditer(r"[A-Za-z_]\w*|[()\[\]=]", stmt):
        tok = m.group(0)
        if tok in "([":
            if tok == "(" and depth == 0 and last and last not in KEYWORDS:
                # "(*name)" is a pointer declarator, not a function.
                if stmt[m.end():].lstrip().startswith("*"):
                    return None
                return label.group(1) if label else last
            depth += 1
        elif tok in ")]":
            depth -= 1
        elif tok == "=" and depth == 0:
            break
        elif depth == 0:
            last = tok
    if "extern" in words and last and last not in KEYWORDS and last != "extern":
        return label.group(1) if label else last
    return None


def names(path):
    text = strip(open(path, encoding="utf-8").read())
    out, stmt, stack = [], "", []
    tokens = re.split(r"(@EXTERN_C\s*\{|[{};])", text)
    for tok in tokens:
        if not tok:
            continue
        if tok.startswith("@EXTERN_C"):
            stack.append("extern")
        elif tok == "{":
            if all(f == "extern" for f in stack):
                is_body = stmt.rstrip().endswith(")") or re.search(r"\)\s*(const\s*)?$", stmt)
                stack.append("body" if is_body else "block")
            else:
                stack.append("inner")
        elif tok == "}":
            frame = stack.pop() if stack else None
            if frame == "body" and all(f == "extern" for f in stack):
                stmt = ""       # an inline definition ends its statement
        elif tok == ";":
            if all(f == "extern" for f in stack):
                name = declared(stmt)
                if name:
                    out.append(name)
                stmt = ""
        elif all(f == "extern" for f in stack):
            stmt += tok
        elif stack and stack[-1] == "block" and all(f == "extern" for f in stack[:-1]):
            pass                # struct, union and enum bodies declare no symbols
    return out


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    found = []
    for h in argv[2:]:
        for n in names(h):
            if n not in found:
                found.append(n)
    found.sort()
    if argv[1] == "-":
        sys.stdout.write("".join(n + "\n" for n in found))
        return 0
    body = "".join("    %s;\n" % n for n in found)
    text = "/* Written by zarn_exports.py from the public headers. */\n{\n  global:\n%s  local:\n    *;\n};\n" % body
    try:
        with open(argv[1]) as f:
            if f.read() == text:
                return 0
    except OSError:
        pass
    with open(argv[1], "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
