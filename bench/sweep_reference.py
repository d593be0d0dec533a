#!/usr/bin/env python3
"""The reference for sweep_bench: Python's json module reads the registry, prints a line per
entry and writes it back, as a sweep does at the least. Usage: sweep_reference.py FILE"""
import json
import sys

path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    doc = json.load(f)
kept = []
for entry in doc["pids"]:
    print(f"清理死亡进程 PID: {entry['pid']} ({entry['name']}) from {entry['cwd']}")
doc["pids"] = kept
with open(path, "w", encoding="utf-8") as f:
    json.dump(doc, f, indent=2, ensure_ascii=False)
