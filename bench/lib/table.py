"""Prints the comparison table from compare.sh's raw.csv (one row per wrk run).

Per scenario and server: the median over repeats of the headline rate (req/s,
or MB/s of 10^6 bytes for rows whose unit is mbps), of p99 latency, of server
CPU time per request and of bytes per response; the ratio velmora/nginx of
the medians, and the range of the ratio taken within each repeat (the two runs
of a repeat were seconds apart, so it shows how steady the ratio is). The
sign-up row has no nginx run and is compared with velmora's own page rate.
Standard library only.
"""
import csv
import statistics
import sys
from collections import defaultdict


def rate(row):
    secs = int(row["duration_us"]) / 1e6
    if row["unit"] == "mbps":
        return int(row["bytes"]) / secs / 1e6
    return int(row["requests"]) / secs


def fmt_rate(v, unit):
    if v is None:
        return "-"
    return f"{v:,.0f}" + (" MB/s" if unit == "mbps" else "")


def fmt_ms(us):
    # wrk reports 0 for percentiles it could not correct (pipelined batches).
    if us is None:
        return "-"
    return "n/a" if us <= 0 else f"{us / 1000:.2f}"


def main(path):
    runs = defaultdict(list)  # (scenario, server) -> rows
    order = []
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            key = (row["scenario"], row["server"])
            if row["scenario"] not in order:
                order.append(row["scenario"])
            runs[key].append(row)

    def med(sc, server, fn):
        rows = runs.get((sc, server))
        return statistics.median(fn(r) for r in rows) if rows else None

    def per_rep(sc, server):
        return {r["rep"]: rate(r) for r in runs.get((sc, server), [])}

    notes = defaultdict(list)
    for (sc, server), rows in runs.items():
        for r in rows:
            # wrk counts every status of 400 and above as an error.
            errors_expected = r["expect"].startswith("4")
            if int(r["sock_errors"]) or int(r["timeouts"]):
                notes[sc].append(f"{server}: socket errors/timeouts in rep {r['rep']}")
            if int(r["status_errors"]) and not errors_expected:
                notes[sc].append(f"{server}: {r['status_errors']} unexpected statuses in rep {r['rep']}")

    head = ("| scenario | nginx | velmora | ratio | ratio per repeat | p99 ms nginx | p99 ms velmora "
            "| CPU us/req nginx | CPU us/req velmora | B/resp nginx | B/resp velmora | notes |")
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for sc in order:
        unit = next(r["unit"] for rows in (runs.get((sc, "velmora")), runs.get((sc, "nginx"))) if rows
                    for r in rows)
        nv = med(sc, "nginx", rate)
        vv = med(sc, "velmora", rate)
        ref_sc, ref_server, note = sc, "nginx", ""
        if nv is None:  # velmora-only scenario: against its own home page
            ref_sc, ref_server, note = "page", "velmora", "ratio vs velmora's own page rate"
        refv = med(ref_sc, ref_server, rate)
        ratio = f"{vv / refv:.2f}" if vv and refv else "-"
        reps = []
        ours, ref = per_rep(sc, "velmora"), per_rep(ref_sc, ref_server)
        for rep in ours:
            if rep in ref and ref[rep] > 0:
                reps.append(ours[rep] / ref[rep])
        spread = f"{min(reps):.2f}-{max(reps):.2f}" if len(reps) > 1 else "-"

        def cpu(server):
            v = med(sc, server, lambda r: int(r["cpu_us"]) / max(1, int(r["requests"])))
            return "-" if v is None else f"{v:.1f}"

        def bpr(server):
            v = med(sc, server, lambda r: int(r["bytes"]) / max(1, int(r["requests"])))
            return "-" if v is None else f"{v:,.0f}"

        all_notes = ([note] if note else []) + sorted(set(notes[sc]))
        print(f"| {sc} | {fmt_rate(nv, unit)} | {fmt_rate(vv, unit)} | {ratio} | {spread} "
              f"| {fmt_ms(med(sc, 'nginx', lambda r: int(r['p99_us'])))} "
              f"| {fmt_ms(med(sc, 'velmora', lambda r: int(r['p99_us'])))} "
              f"| {cpu('nginx')} | {cpu('velmora')} | {bpr('nginx')} | {bpr('velmora')} "
              f"| {'; '.join(all_notes)} |")


if __name__ == "__main__":
    main(sys.argv[1])
