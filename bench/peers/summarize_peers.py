#!/usr/bin/env python3
"""Tables and ratios from the JSON lines run_peers.sh collects (usage: summarize_peers.py FILE)."""
import json
import statistics
import sys


def load(path):
    rows = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                rows.append(json.loads(line))
    return rows


def fmt(v, digits=0):
    return f"{v:,.{digits}f}".replace(",", " ")


def ratio(a, b, goal):
    r = a / b
    return f"{r:.2f}x (goal {goal}x: {'met' if r >= goal else 'missed'})"


def main():
    rows = load(sys.argv[1])
    for r in rows:
        if "machine" in r:
            m = r["machine"]
            print(f"machine: {m['nproc']} cores ({m['cpu']}), load average {m['load_start']} at the "
                  f"start, {m['date']}, pinpoint {m['commit']} (host kernels: {m.get('target', '?')}), "
                  f"Picasso {m['picasso']}")
        if "machine_end" in r:
            print(f"load average at the end: {r['machine_end']['load_end']}")

    fits = [r for r in rows if "fitter" in r]
    if fits:
        print("\n2D fits, roisize 7 (fits/s; std(x)/CRLB(x) over the spots)")
        print("| fitter | sigma | threads | fits/s | cores used | fits per CPU second | iterations | x std/CRLB |")
        print("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
        for r in fits:
            print(f"| {r['fitter']} | {r['case'].replace('_sigma', '')} | {r['threads']} | "
                  f"{fmt(r['fits_per_s'])} | {r.get('cores_used', float('nan')):.1f} | "
                  f"{fmt(r['fits_per_s'] / r.get('cores_used', float('nan')))} | {r['iterations']:.2f} | {r['x_std_over_crlb']:.3f} |")
        for threads in sorted({r["threads"] for r in fits}, reverse=True):
            get = {(r["fitter"]): r["fits_per_s"] for r in fits if r["threads"] == threads}
            goal = (5, 4) if threads > 1 else (None, None)
            a = get["pinpoint Gauss2D_ComputeMLE"] / get["Cpufit GAUSS_2D width fixed"]
            b = get["pinpoint PSF XYIBgSigma"] / get["Cpufit GAUSS_2D 5 free"]
            if threads > 1:
                print(f"{threads} threads: fixed sigma {ratio(get['pinpoint Gauss2D_ComputeMLE'], get['Cpufit GAUSS_2D width fixed'], 5)}; "
                      f"free sigma {ratio(get['pinpoint PSF XYIBgSigma'], get['Cpufit GAUSS_2D 5 free'], 4)}")
            else:
                print(f"1 thread: fixed sigma {a:.2f}x, free sigma {b:.2f}x")

    for r in rows:
        if r.get("tool") == "pinpoint simulate":
            print(f"\npinpoint simulate of the movie: {r['wall_s']:.2f} s wall, "
                  f"{r['user_s'] + r['sys_s']:.1f} s CPU ({(r['user_s'] + r['sys_s']) / r['wall_s']:.1f} cores)")

    loc = [r for r in rows if "frames_per_s" in r or r.get("tool", "").startswith(("pinpoint localize", "picasso localize"))]
    if loc:
        print("\nLocalization of the 512 x 512 x 1000-frame movie")
        print("| tool | wall s | frames/s | cores used | Jaccard |")
        print("| --- | ---: | ---: | ---: | ---: |")
        for r in loc:
            frames = r.get("frames", 1000)
            cores = r.get("cores_used", (r.get("user_s", 0) + r.get("sys_s", 0)) / r["wall_s"])
            print(f"| {r['tool']} | {r['wall_s']:.2f} | {fmt(frames / r['wall_s'])} | {cores:.1f} | "
                  f"{r.get('jaccard', float('nan')):.4f} |")
        cli = [r["wall_s"] for r in loc if r["tool"] == "pinpoint localize"]
        warm = [r["wall_s"] for r in loc if r["tool"].startswith("picasso warm")]
        pcli = [r["wall_s"] for r in loc if r["tool"] == "picasso localize command"]
        queue = [r["wall_s"] for r in loc if "cuda=True" in r["tool"]]
        if cli and warm:
            med = statistics.median(cli)
            print(f"pinpoint localize (median of {len(cli)}) vs Picasso warm: {ratio(warm[0], med, 10)}")
            if pcli:
                print(f"pinpoint localize vs Picasso's localize command: {ratio(pcli[0], med, 30)}")
            if queue:
                print(f"device queue (emulated) vs Picasso warm: {ratio(warm[0], queue[0], 8)}")

    post = [r for r in rows if "step" in r]
    if post:
        print("\nPost-processing of the 10^6-localization table (in-process, library calls)")
        print("| step | pinpoint s | cores | pinpoint accuracy | Picasso s | cores | Picasso accuracy | Picasso s / pinpoint s |")
        print("| --- | ---: | ---: | --- | ---: | ---: | --- | ---: |")

        def acc(r):
            if "drift_rms_error_nm" in r:
                return f"drift error {r['drift_rms_error_nm']:.2f} nm rms"
            if "events" in r:
                return f"{r['events']} events (truth {r['true_events']})"
            return f"{r['precision_nm']:.2f} nm (truth {r['true_nm']:.1f})"
        for step in ("rcc", "aim", "link", "nena"):
            p = [r for r in post if r["step"] == step and r["tool"] == "pinpoint"]
            q = [r for r in post if r["step"] == step and r["tool"] == "picasso"]
            if p and q:
                p, q = p[0], q[0]
                print(f"| {step} | {p['wall_s']:.3f} | {p['cores_used']:.1f} | {acc(p)} | "
                      f"{q['wall_s']:.3f} | {q['cores_used']:.1f} | {acc(q)} | "
                      f"{q['wall_s'] / p['wall_s']:.2f} (goal 10) |")
        cmds = [r for r in rows if r.get("tool", "").startswith(("pinpoint drift", "pinpoint link", "pinpoint precision"))]
        if cmds:
            print("\nThe same steps as pinpoint commands on the HDF5 table (reading and writing included)")
            print("| command | wall s | cores used |")
            print("| --- | ---: | ---: |")
            for r in cmds:
                print(f"| {r['tool']} | {r['wall_s']:.2f} | {(r['user_s'] + r['sys_s']) / r['wall_s']:.1f} |")

    sp = [r for r in rows if "spline" in r.get("tool", "") or "std_over_crlb" in r and "tool" in r]
    if sp:
        print("\n3D spline fits, ROI 13, the same spots")
        print("| fitter | threads allowed | fits/s (median, range) | cores used | fits per CPU second | std/CRLB x, y, z |")
        print("| --- | ---: | ---: | ---: | ---: | --- |")
        per = {}
        groups = {}
        for r in sp:
            if "fits_per_s" in r:
                groups.setdefault((r["tool"], r["threads"]), []).append(r)
        for (tool, threads), rs in groups.items():
            rate = statistics.median(r["fits_per_s"] for r in rs)
            cores = statistics.median(r["cores_used"] for r in rs)
            s = rs[0]["std_over_crlb"]
            spread = (f" ({fmt(min(r['fits_per_s'] for r in rs))}-{fmt(max(r['fits_per_s'] for r in rs))})"
                      if len(rs) > 1 else "")
            print(f"| {tool} | {threads} | {fmt(rate)}{spread} | {cores:.1f} | {fmt(rate / cores)} | "
                  f"{s['x']:.3f}, {s['y']:.3f}, {s['z']:.3f} |")
            per[(tool.split()[0], threads)] = rate
        if ("pinpoint", 1) in per and ("picasso", 1) in per:
            print(f"one core: {ratio(per[('pinpoint', 1)], per[('picasso', 1)], 10)}")
        for r in sp:
            if r.get("tool") == "pinpoint.io.load_spline":
                print(f"pinpoint.io.load_spline of Picasso's calibration file: "
                      f"{'read' if r['loads'] else 'refused: ' + r['error']}")


if __name__ == "__main__":
    main()
