#!/usr/bin/env python3
"""Markdown tables from pinpoint_bench_fit's JSON output (--benchmark_out=FILE).

usage: summarize.py FILE

Table 1: fits/s per benchmark and ROI size, on one thread and on all cores.
Table 2: thread scaling of Gauss2D_ComputeMLE_ThreadScaling, efficiency = rate(t) / (t * rate(1)).
"""
import json
import re
import sys


def parse(name):
    """('Gauss2D_ComputeMLE', {'roisize': 7, ...}) from 'Gauss2D_ComputeMLE/roisize:7/...'."""
    parts = re.sub(r"_(mean|median|stddev|cv)$", "", name).split("/")
    args = {}
    base = []
    for part in parts:
        m = re.fullmatch(r"(\w+):(\d+)", part)
        if m:
            args[m.group(1)] = int(m.group(2))
        elif part != "real_time":
            base.append(part)
    return "/".join(base), args


def main(path):
    with open(path) as f:
        data = json.load(f)
    # With --benchmark_repetitions the medians stand for each case; otherwise the single runs.
    benchmarks = [b for b in data["benchmarks"] if "error_occurred" not in b]
    medians = [b for b in benchmarks if b.get("aggregate_name") == "median"]
    runs = medians or [b for b in benchmarks if b.get("run_type", "iteration") == "iteration"]
    rows = {}
    scaling = {}
    for b in runs:
        base, args = parse(b["name"])
        rate = b["fits/s"]
        if base.endswith("ThreadScaling"):
            scaling[args["threads"]] = (rate, b["iterations"])
            continue
        key = (base, args["device"], args["roisize"])
        rows.setdefault(key, {})[args["threads"]] = (rate, b["iterations"])

    spreads = [(b["fits/s"], b["name"]) for b in benchmarks if b.get("aggregate_name") == "cv"]
    context = data["context"]
    load = ", ".join(f"{x:.2f}" for x in context.get("load_avg", []))
    print(f"{context['date']}: {context['num_cpus']} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
          f"load average {load or '?'}; {'medians of ' + str(medians[0]['repetitions']) + ' runs' if medians else 'single runs'}")
    if spreads:
        cv, name = max(spreads)
        print(f"largest run-to-run spread (coefficient of variation of fits/s): {100 * cv:.1f} % "
              f"({name.removesuffix('_cv')})")
    print()
    print("| benchmark | path | roisize | fits/s, 1 thread | fits/s, all threads | "
          "iterations/fit |")
    print("| --- | --- | ---: | ---: | ---: | ---: |")
    for (base, device, roisize), by_threads in sorted(rows.items()):
        single = by_threads.get(1)
        many = by_threads.get(max(by_threads))
        print(f"| {base} | {'device' if device else 'host'} | {roisize} | "
              f"{single[0]:,.0f} | {many[0]:,.0f} ({max(by_threads)}) | {single[1]:.2f} |")
    if scaling:
        base_rate = scaling[min(scaling)][0]
        print("\n| threads | fits/s | per thread | efficiency |")
        print("| ---: | ---: | ---: | ---: |")
        for t in sorted(scaling):
            rate = scaling[t][0]
            print(f"| {t} | {rate:,.0f} | {rate / t:,.0f} | {100 * rate / (t * base_rate):.0f} % |")


if __name__ == "__main__":
    main(sys.argv[1])
