#!/usr/bin/env python3
"""Prints what one read of each file in DIR costs the reference safe loader (PyYAML's
CSafeLoader, on libyaml), in yaml_bench's table: the files come from yaml_bench --write DIR.
Each file is read in a process of its own. Needs PyYAML with libyaml."""
import os
import resource
import subprocess
import sys
import time


def one(path):
    import yaml

    with open(path, "rb") as f:
        text = f.read()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.monotonic()
    try:
        yaml.load(text, Loader=yaml.CSafeLoader)
        result = "read"
    except (yaml.YAMLError, ValueError, TypeError):
        result = "refused"
    seconds = time.monotonic() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    name = os.path.basename(path)[:-4]
    print(f"| {name} | {len(text) // 1024} KB | {seconds:.3f} s | {peak // 1024} MB"
          f" ({before // 1024} MB before) | {result} |")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--one":
        one(sys.argv[2])
        sys.exit(0)
    folder = sys.argv[1]
    print("| case | file | read | peak memory | result |\n|---|---|---|---|---|", flush=True)
    for name in sorted(os.listdir(folder)):
        if name.endswith(".yml"):
            subprocess.run([sys.executable, __file__, "--one", os.path.join(folder, name)])
