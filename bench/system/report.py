#!/usr/bin/python3
"""Turns compare.sh's measurements into a Markdown table and one JSON line per figure.

Reads lines "SYSTEM FIGURE ROUND CLIENT_TICKS SERVER_TICKS JSON" on standard input, where JSON is
the load program's line and the ticks are the CPU time the system's client and server programs
spent during the figure. Ratios are of the medians over the rounds.
"""

import argparse
import json
import statistics
import sys

SYSTEMS = ("direct", "zudere", "ss-redir")

# figure key, the measurement it is read from, what the table calls it, the load's field, unit,
# whether less is better
FIGURES = (
    ("tcp_rate", "tcp_rate", "TCP connections/s, 4 workers (connect, 1 byte echoed, close)", "rate",
     "connections/s", False),
    ("tcp_p50", "tcp_p50", "p50 connect + first byte echoed, 1 worker", "p50_us", "µs", True),
    ("tcp_p99", "tcp_p50", "p99 connect + first byte echoed, 1 worker", "p99_us", "µs", True),
    ("udp_rate", "udp_rate", "UDP round trips/s, 64 B", "rate", "round trips/s", False),
    ("dns_rate", "dns_rate",
     "DNS queries/s through the tunnel (zudere: preset 2), a socket per query", "rate",
     "queries/s", False),
    ("dns_rate_one_socket", "dns_rate_one_socket", "DNS queries/s, as above, all from one socket",
     "rate", "queries/s", False),
    ("stream", "stream", "TCP stream (bulk, one connection)", "gbit_s", "Gbit/s", False),
    ("tcp_p50_1000", "tcp_p50_1000",
     "p50 connect + first byte echoed, the program holding 1,000 descriptors", "p50_us", "µs",
     True),
)

# The same program where no filter selects it, against itself with nothing intercepting.
UNSELECTED_FIGURES = (
    ("unselected_tcp_rate", "unselected_tcp_rate", "TCP connections/s, 4 workers", "rate",
     "connections/s", False),
    ("unselected_tcp_p50", "unselected_tcp_latency", "p50 connect + first byte echoed", "p50_us",
     "µs", True),
    ("unselected_tcp_p99", "unselected_tcp_latency", "p99 connect + first byte echoed", "p99_us",
     "µs", True),
    ("unselected_udp_rate", "unselected_udp_rate", "UDP round trips/s, 64 B", "rate",
     "round trips/s", False),
)

# Figures whose CPU time per operation is worth showing, with the name of the operation.
CPU_FIGURES = (("tcp_rate", "connection"), ("udp_rate", "UDP round trip"),
               ("dns_rate", "DNS query (a socket per query)"),
               ("dns_rate_one_socket", "DNS query (one socket)"))


def read(lines):
    rows = []
    for line in lines:
        parts = line.split(maxsplit=5)
        if len(parts) < 6:
            continue
        system, figure, round_, client_ticks, server_ticks, load = parts
        try:
            rows.append({"system": system, "figure": figure, "round": int(round_),
                         "client_ticks": int(client_ticks), "server_ticks": int(server_ticks),
                         **json.loads(load)})
        except ValueError:
            print(f"report: skipping a line that is not a measurement: {line.strip()}",
                  file=sys.stderr)
    return rows


def summary(values):
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "rounds": len(values)}


def summaries_of(rows, field):
    return {system: summary([r[field] for r in rows if r["system"] == system and field in r])
            for system in SYSTEMS}


def number(value, unit):
    if unit == "Gbit/s":
        return f"{value:.2f}"
    return f"{value:,.0f}" if value >= 100 else f"{value:.1f}"


def cell(s, unit):
    if s is None:
        return "–"
    text = number(s["median"], unit)
    if s["rounds"] > 1:
        text += f" ({number(s['min'], unit)}–{number(s['max'], unit)})"
    return text + (" µs" if unit == "µs" else "")


def ratio(a, b):
    return a["median"] / b["median"] if a and b and b["median"] else None


def ratio_cell(r, less_is_better):
    if r is None:
        return "–"
    if less_is_better:
        return f"{r:.2f} × slower" if r >= 1 else f"{1 / r:.2f} × faster"
    return f"{r:.2f}"


def failures(rows):
    text = []
    for system in SYSTEMS:
        errors = sum(r.get("errors", 0) for r in rows if r["system"] == system)
        if errors:
            text.append(f"{system} {errors}")
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clock-ticks", type=int, default=100)
    parser.add_argument("--rounds", type=int, required=True)
    parser.add_argument("--seconds", type=int, required=True)
    args = parser.parse_args()
    rows = read(sys.stdin)

    rounds = f"{args.rounds} round" + ("s" if args.rounds > 1 else "")
    print(f"\n{rounds} of {args.seconds} s per figure; each cell is the median "
          "(lowest–highest) over the rounds.\n")
    print("| figure | direct | zudere | ss-redir | zudere / ss-redir | zudere / direct |")
    print("|---|---|---|---|---|---|")
    lines = []
    summaries = {}
    notes = []
    for key, source, title, field, unit, less_is_better in FIGURES:
        of_figure = [r for r in rows if r["figure"] == source]
        s = summaries_of(of_figure, field)
        summaries[key] = s
        to_peer, to_direct = ratio(s["zudere"], s["ss-redir"]), ratio(s["zudere"], s["direct"])
        cells = [cell(s[x], unit) for x in SYSTEMS]
        cells += [ratio_cell(to_peer, less_is_better), ratio_cell(to_direct, less_is_better)]
        unit_title = f" ({unit})" if unit == "Gbit/s" else ""
        print(f"| {title}{unit_title} | " + " | ".join(cells) + " |")
        failed = failures(of_figure)
        if failed:
            notes.append(f"{key}: operations that failed (time-outs, refusals): "
                         + ", ".join(failed))
        lines.append({"figure": key, "unit": unit, "baseline": "ss-redir",
                      **{x.replace("-", "_"): s[x] for x in SYSTEMS},
                      "ratio": to_peer, "ratio_direct": to_direct})

    # The cost of holding descriptors: each system's 1,000-descriptor p50 over its own 7.
    held = {x: ratio(summaries["tcp_p50_1000"][x], summaries["tcp_p50"][x]) for x in SYSTEMS}
    print("| p50 with 1,000 descriptors / with 7 | " +
          " | ".join("–" if held[x] is None else f"{held[x]:.2f}" for x in SYSTEMS) + " | | |")
    lines.append({"figure": "tcp_p50_1000_over_7", "unit": "ratio", "baseline": "7 descriptors",
                  **{x.replace("-", "_"): held[x] for x in SYSTEMS}, "ratio": held["zudere"]})

    print("\nA program that no filter selects (named load, run by a user the peer's rules do not "
          "take), with each system running as above:\n")
    print("| figure | direct | zudere | ss-redir | zudere / direct | ss-redir / direct |")
    print("|---|---|---|---|---|---|")
    for key, source, title, field, unit, less_is_better in UNSELECTED_FIGURES:
        of_figure = [r for r in rows if r["figure"] == source]
        s = summaries_of(of_figure, field)
        zudere, peer = ratio(s["zudere"], s["direct"]), ratio(s["ss-redir"], s["direct"])
        cells = [cell(s[x], unit) for x in SYSTEMS]
        cells += [ratio_cell(zudere, less_is_better), ratio_cell(peer, less_is_better)]
        print(f"| {title} | " + " | ".join(cells) + " |")
        failed = failures(of_figure)
        if failed:
            notes.append(f"{key}: operations that failed (time-outs, refusals): "
                         + ", ".join(failed))
        lines.append({"figure": key, "unit": unit, "baseline": "direct",
                      **{x.replace("-", "_"): s[x] for x in SYSTEMS},
                      "ratio": zudere, "ratio_ss_redir": peer})

    print("\nCPU time per operation of the client program (zudere-test, ss-redir) and the server "
          "(location-server, ss-server), medians over the rounds:\n")
    print("| operation | zudere-test | ss-redir | location-server | ss-server |")
    print("|---|---|---|---|---|")
    for key, operation in CPU_FIGURES:
        per = {}
        for system in ("zudere", "ss-redir"):
            for side in ("client", "server"):
                values = [r[f"{side}_ticks"] / args.clock_ticks / r["ops"] * 1e6 for r in rows
                          if r["figure"] == key and r["system"] == system and r.get("ops")]
                per[system, side] = statistics.median(values) if values else None
        cells = [per["zudere", "client"], per["ss-redir", "client"], per["zudere", "server"],
                 per["ss-redir", "server"]]
        print(f"| {operation} | " +
              " | ".join("–" if c is None else f"{c:.0f} µs" for c in cells) + " |")
        lines.append({"figure": f"{key}_cpu_per_op", "unit": "µs", "baseline": "ss-redir",
                      "zudere_client": cells[0], "ss_redir_client": cells[1],
                      "zudere_server": cells[2], "ss_redir_server": cells[3],
                      "ratio": cells[0] / cells[1] if cells[0] and cells[1] else None})

    for note in notes:
        print(f"\n{note}")
    print()
    for line in lines:
        print(json.dumps(line))


if __name__ == "__main__":
    main()
