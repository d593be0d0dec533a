#!/usr/bin/env python3
"""Sets the configuration reader beside the reference safe loader (PyYAML's CSafeLoader, on
libyaml) on generated documents, and prints every document where the address or the port the
launcher would take differs, with a count. Needs PyYAML with libyaml and the probe:

    cmake --preset linux-release && cmake --build --preset linux-release --target yaml_probe
    bench/yaml_compare.py build/linux-release/bin/yaml_probe [--count N] [--seed S] [KIND ...]

KIND is any of flow (anchors, aliases, merges, tags and "=" keys nested in flow collections),
block (configurations as people write them, with anchors and merges), tags (tag forms: verbatim,
%TAG handles, "!"), numbers (texts under explicit number tags); all of them by default.

The contract it checks: for every document the reader gives the reference's address and port,
or refuses it; a refusal where the reference reads the document is allowed only for the
constructs the reader refuses by design (see yaml/yaml.hpp), and is counted apart. The block,
tags and numbers kinds hold none of those outside the refused forms: any difference there, and
any other difference on flow, fails the run."""
import argparse
import datetime
import json
import random
import re
import subprocess
import sys

import yaml

DEFAULTS = ("http://localhost:9003", 2, "9003")
# The reasons the reader gives for the constructs it refuses by design, as the probe escapes them.
BY_DESIGN = [r.encode("utf-8") for r in (
    "在它所指的节点之内", "= 只能用作映射的普通键", "标量的标签不能用于集合", "合并的值不能带标签",
    "有序映射的项不能是别名", "有序映射的项不能含有合并键", "数字只能用 ASCII",
    "!!binary 只能是 base64")]


def by_design(refused):
    """Whether the probe's escaped refusal is one of the reader's refusals by design."""
    text = re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]),
                  refused.encode("ascii")).decode("utf-8", "replace").encode("utf-8")
    return any(reason in text for reason in BY_DESIGN)
PLAIN_ADDRESS = re.compile(
    r"https?://(\[[0-9A-Fa-f:.]{2,}\]|[A-Za-z0-9_][A-Za-z0-9_.-]*)(:[0-9]{1,5})?/?\Z")


def kind(v):
    """The port's kind as yaml::Value::Kind numbers it."""
    order = [(type(None), 0), (bool, 1), (int, 2), (float, 3), (str, 4),
             (datetime.datetime, 6), (datetime.date, 5), (bytes, 7), (list, 8), (dict, 9),
             (set, 10)]
    return next((number for t, number in order if isinstance(v, t)), -1)


def escaped(url):
    return "".join("\\x%02x" % b if b < 0x20 or b >= 0x7F or b == 0x5C else chr(b)
                   for b in url.encode("utf-8", "surrogatepass"))


def reference(text):
    """What the launcher's rules make of the reference loader's document."""
    try:
        doc = yaml.load(text, Loader=yaml.CSafeLoader)
        if not isinstance(doc, dict):
            return DEFAULTS
        server = doc.get("server", {})
        if not isinstance(server, dict):
            return DEFAULTS
        host, port = server.get("host"), server.get("port", 9003)
        if host:
            if not isinstance(host, str):
                return DEFAULTS
            url = host if host.startswith(("http://", "https://")) else "http://" + host
        elif kind(port) not in (2, 4) and kind(port) < 8:
            # Another scalar is written into the address as it was written in the file, which
            # only the reader has: whether that is a plain address is the reader's to say.
            return ("http://localhost:?", kind(port), "-")
        else:
            url = "http://localhost:" + str(port)
        # Only an address of a host and a whole-number port reaches the browser.
        if not PLAIN_ADDRESS.match(url):
            return DEFAULTS
        whole = kind(port) == 2 and -2**63 <= port < 2**63
        return (escaped(url), kind(port), str(port) if whole else "-")
    except Exception:  # anything the reference refuses, a recursion error included
        return DEFAULTS


class Flow:
    SCALARS = ["9100", "9200", "0x23", "010", "09003", '"9300"', "'x'", "~", "null", "", "yes",
               "no", "on", "1_000", "0b101", "3.5", "2024-01-02", "h", "https://a", "HTTP://b",
               "=", '!!int "77"', "!!str 88", "!custom 5", "0", "false", "!!float 1",
               '!!null ""', "!!bool yes", "!!binary aGk=", "-1", "12:30", ".inf"]
    KEYS = ["port", "host", "port", "host", "a", "b", "=", "<<", "!!merge <<", "!!value x",
            '"<<"', "!!str port", "port ", "? port", "self", "1", "~"]
    TAGS = ["", "", "", "", "!custom ", "!!str ", "!!omap ", "!!pairs ", "!!set ", "!!map ",
            "!!seq ", "!!int ", "!!bool ", "! ", "!!python/tuple "]

    def __init__(self, r):
        self.r, self.done, self.open, self.n = r, [], [], 0

    def anchor(self):
        if self.r.random() < 0.35:
            self.n += 1  # now and then a name used before
            return "a%d" % (self.r.randrange(self.n + 1) if self.r.random() < 0.1 else self.n)
        return None

    def alias(self):
        pool = self.done + self.open
        return "*zz" if not pool or self.r.random() < 0.03 else "*" + self.r.choice(pool)

    def value(self, depth):
        x = self.r.random()
        if x < 0.2 and (self.done or self.open):
            return self.alias()
        if depth > 3 or x < 0.55:
            a, v = self.anchor(), self.r.choice(self.SCALARS)
            if a:
                self.done.append(a)
                return "&%s %s" % (a, v)
            return v
        return self.collection(depth, x < 0.7)

    def collection(self, depth, sequence):
        a, tag = self.anchor(), self.r.choice(self.TAGS)
        if a:
            self.open.append(a)
        body = self.sequence(depth) if sequence else self.mapping(depth)
        if a:
            self.open.remove(a)
            self.done.append(a)
            return "&%s %s%s" % (a, tag, body)
        return tag + body

    def sequence(self, depth):
        def item():
            x = self.r.random()
            if x < 0.3:
                return "{%s: %s}" % (self.key(), self.value(depth + 1))
            if x < 0.4:
                return "%s: %s" % (self.key(), self.value(depth + 1))
            return self.value(depth + 1)
        return "[" + ", ".join(item() for _ in range(self.r.randrange(4))) + "]"

    def key(self):
        if self.r.random() < 0.07 and (self.done or self.open):
            return self.alias() + " "
        k = self.r.choice(self.KEYS)
        if self.r.random() < 0.08:
            self.n += 1
            self.done.append("a%d" % self.n)
            return "&a%d %s" % (self.n, k)
        return k

    def mapping(self, depth):
        members = []
        for _ in range(self.r.randrange(5)):
            k = self.key()
            v = None
            if k.strip().endswith("<<") and self.r.random() < 0.7:
                x = self.r.random()
                if x < 0.4 and (self.done or self.open):
                    v = self.alias()
                elif x < 0.6 and (self.done or self.open):
                    v = "[" + ", ".join(self.alias() for _ in range(self.r.randrange(1, 4))) + "]"
                else:
                    v = self.collection(depth + 1, False)
            members.append("%s: %s" % (k, v if v is not None else self.value(depth + 1)))
        return "{" + ", ".join(members) + "}"

    def document(self):
        lines = ["d%d: %s" % (i, self.value(0) if self.r.random() < 0.3 else
                              self.collection(0, False)) for i in range(self.r.randrange(4))]
        lines.append("server: %s" % (self.collection(0, False) if self.r.random() < 0.85
                                     else self.value(0)))
        if self.r.random() < 0.2:
            lines.append("e: %s" % self.value(0))
        if self.r.random() < 0.2:
            self.r.shuffle(lines)
        return "\n".join(lines) + "\n"


def block(r):
    values = ["9100", "9200", '"9300"', "0x2400", "010", "9_100", "~", "", "yes", "localhost",
              "127.0.0.1:9100", "https://h", '!!int "9400"', "!!str 9500", "0", "false",
              "2024-01-02", "9.5"]
    anchors = []

    def mapping(indent, depth, keys):
        lines, pad = [], " " * indent
        for _ in range(r.randrange(1, 5)):
            k, x = r.choice(keys), r.random()
            if x < 0.2 and anchors:
                merged = ("*" + r.choice(anchors) if r.random() < 0.6 else
                          "[" + ", ".join("*" + r.choice(anchors)
                                          for _ in range(r.randrange(1, 3))) + "]")
                lines.append(pad + "<<: " + merged)
            elif x < 0.3 and anchors:
                lines.append(pad + "%s: *%s" % (k, r.choice(anchors)))
            elif x < 0.5 and depth < 3:
                name = "n%d" % len(anchors) if r.random() < 0.5 else None
                lines.append(pad + "%s:%s" % (k, " &" + name if name else ""))
                lines.extend(mapping(indent + 2, depth + 1, keys))
                if name:
                    anchors.append(name)
            elif x < 0.6:
                lines.append(pad + "%s: {%s}" % (k, ", ".join(
                    "%s: %s" % (r.choice(keys), r.choice(values))
                    for _ in range(r.randrange(3)))))
            else:
                name = "n%d" % len(anchors) if r.random() < 0.2 else None
                if name:
                    anchors.append(name)
                lines.append(pad + "%s: %s%s" % (k, "&%s " % name if name else "",
                                                 r.choice(values)))
        return lines

    lines = []
    for i in range(r.randrange(3)):
        lines.append("base%d: &base%d" % (i, i))
        lines.extend(mapping(2, 1, ["host", "port", "name", "db"]))
        anchors.append("base%d" % i)
    lines.append("server:")
    lines.extend(mapping(2, 1, ["host", "port", "port", "host", "x"]))
    if r.random() < 0.3 and anchors:
        lines.append("other: *%s" % r.choice(anchors))
    return "\n".join(lines) + "\n"


def tags(r):
    forms = ["", "", "", "!<tag:yaml.org,2002:int> ", "!<tag:yaml.org,2002:str> ", "!e!int ",
             "!e!str ", "!e!merge ", "!<tag:yaml.org,2002:merge> ", "!<!> ", "! ", "!!int ",
             "!!float ", "!!bool ", "!!null ", "!!timestamp ", "!e!value ",
             "!<tag:yaml.org,2002:value> ", "!local ", "!!map ", "!!seq "]
    values = ["9100", '"9100"', "'9100'", "0x2390", "0o21", "0b1", "+9100", "9_100", "1:30",
              "9100.0", "~", "", "yes", "Off", "NULL", "2002-12-14", "=", "<<", "h", '"h"',
              "|\n    9100", ">-\n    9100"]
    keys = ["port", "host", '"port"', "<<", "=", "x", "? port", "!e!str port",
            "!<tag:yaml.org,2002:str> host"]
    lines = []
    if r.random() < 0.5:
        lines += ["%TAG !e! tag:yaml.org,2002:", "---"]
    anchors = []
    for i in range(r.randrange(3)):
        lines.append("base%d: &b%d %s{%s}" % (i, i, r.choice(forms), ", ".join(
            "%s: %s%s" % (r.choice(keys), r.choice(forms), r.choice(values))
            for _ in range(r.randrange(3)))))
        anchors.append("b%d" % i)
    lines.append("server:")
    for _ in range(r.randrange(1, 5)):
        k = r.choice(keys)
        if anchors and (k.endswith("<<") and r.random() < 0.7 or r.random() < 0.15):
            lines.append("  %s: *%s" % (k, r.choice(anchors)))
        else:
            lines.append("  %s: %s%s" % (k, r.choice(forms), r.choice(values)))
    if r.random() < 0.1:
        lines.append("...")
    return "\n".join(lines) + "\n"


def numbers(r):
    pieces = ["0", "1", "7", "9", "12", "_", "+", "-", ".", ":", "x", "o", "b", "e", "E", "X",
              "O", "B", " ", "\n", "\t", "inf", "nan", "0x", "0o", "0b", "1e3", "a", "f",
              "\u00a0", "\u0663", "\uff19", "yes", "No", "true", "null", "~", "2002-12-14", "T",
              "Z", "\r", "\x0b", "\x0c", "\u2003", "\u3000", "\x85", "aGk=", "=", "QQ", "/+"]
    text = "".join(r.choice(pieces) for _ in range(r.randrange(1, 5)))
    tag = r.choice(["!!int", "!!float", "!", "!!bool", "!!null", "!!timestamp", "!!str",
                    "!!binary"])
    return "server: {port: %s %s}\n" % (tag, json.dumps(text))


KINDS = {"flow": lambda r: Flow(r).document(), "block": block, "tags": tags, "numbers": numbers}


def main():
    args = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    args.add_argument("probe")
    args.add_argument("kinds", nargs="*", metavar="KIND")
    args.add_argument("--count", type=int, default=20000)
    args.add_argument("--seed", type=int, default=1)
    a = args.parse_args()
    for name in a.kinds:
        if name not in KINDS:
            args.error("no such kind: %s (%s)" % (name, ", ".join(KINDS)))
    differ = 0
    for name in a.kinds or list(KINDS):
        r = random.Random("%s-%d" % (name, a.seed))
        docs = [KINDS[name](r) for _ in range(a.count)]
        out = subprocess.run([a.probe], input="".join(d + "\0" for d in docs).encode(),
                             capture_output=True, check=True).stdout.decode()
        got = [tuple(line.split("\t")) for line in out.split("\n")[:-1]]
        bad = refused = 0
        for d, line in zip(docs, got):
            mine, why = line[:3], line[3]
            theirs = tuple(str(x) for x in reference(d))
            if theirs[0].endswith(":?") and (mine == tuple(str(x) for x in DEFAULTS) or (
                    mine[0].startswith("http://localhost:") and mine[1] == theirs[1])):
                mine = theirs
            if mine == theirs:
                continue
            if mine == tuple(str(x) for x in DEFAULTS) and by_design(why):
                refused += 1
                continue
            bad += 1
            print("---- %s\n%sreference: %s\nreader:    %s (%s)" % (name, d, theirs, mine, why))
        print("%s: %d of %d differ, %d refused by design" % (name, bad, len(docs), refused),
              flush=True)
        differ += bad
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
