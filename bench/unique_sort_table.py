#!/usr/bin/env python3
"""Turns unique_sort_bench's JSON (--benchmark_format=json with repetitions)
into one markdown table: median ms per MiB of each method, side by side.

  unique_sort_bench --benchmark_repetitions=7 --benchmark_report_aggregates_only=true \
      --benchmark_format=json | python3 bench/unique_sort_table.py
"""
import json
import sys

rows = {}
methods = []
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    shape, size, method = b["run_name"].split("/")[:3]
    if method not in methods:
        methods.append(method)
    rows.setdefault((shape, size), {})[method] = b["ms_per_MiB"]

print("| block | size | " + " | ".join(f"{m} ms/MiB" for m in methods) + " |")
print("|---|---|" + "---:|" * len(methods))
for (shape, size), cells in rows.items():
    print(f"| {shape} | {size} | " + " | ".join(f"{cells[m]:.1f}" for m in methods) + " |")
