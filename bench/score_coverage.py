#!/usr/bin/env python3
"""Scores a tool's hits against planted segments: segments found, planted bases covered
and, with a low-complexity file, the hits that lie inside low-complexity stretches.

usage: score_coverage.py TRUTH FORMAT HITS QUERY_LENGTH [LOW_COMPLEXITY]
FORMAT as in score_hits.py (dorv3, blast6, lastz). Prints one line:
  found total covered_fraction hits low_complexity_hits
A segment is found when one hit on its strand covers at least half of it in the query and in
the subject (the rule of score_hits.py). A planted base (query side) is covered when a hit on
the segment's strand that overlaps the segment in the subject spans it in the query. A hit is
inside a low-complexity stretch when at least half of its query or of its subject range lies
in stretches of that file.
"""
import bisect
import sys

from score_hits import overlap, read_hits, read_truth


def forward_hits(hits, query_length):
    out = []
    for strand, qs, qe, ss, se in hits:
        if strand == "rc":
            strand, qs, qe = "-", query_length - qe, query_length - qs
        out.append((strand, qs, qe, ss, se))
    return out


def covered_length(intervals):
    total = 0
    end = None
    for start, stop in sorted(intervals):
        if end is None or start > end:
            total += stop - start
            end = stop
        elif stop > end:
            total += stop - end
            end = stop
    return total


def read_stretches(path):
    stretches = {"query": [], "subject": []}
    with open(path) as handle:
        for line in handle:
            name, start, end = line.split()[:3]
            stretches[name].append((int(start), int(end)))
    for rows in stretches.values():
        rows.sort()
    return stretches


def inside(rows, starts, a, b):
    """Bases of [a, b) that lie in the sorted, disjoint `rows`."""
    k = max(0, bisect.bisect_right(starts, a) - 1)
    total = 0
    while k < len(rows) and rows[k][0] < b:
        total += overlap(a, b, rows[k][0], rows[k][1])
        k += 1
    return total


def main():
    truth = read_truth(sys.argv[1])
    hits = forward_hits(read_hits(sys.argv[3], sys.argv[2]), int(sys.argv[4]))
    # Hits sorted by query start; a segment looks only at hits that start before its end
    # and, thanks to the longest hit, not too long before its start.
    hits.sort(key=lambda h: h[1])
    starts = [h[1] for h in hits]
    longest = max((h[2] - h[1] for h in hits), default=0)
    found = 0
    covered = 0
    planted = 0
    for qs, qe, ss, se, strand in truth:
        planted += qe - qs
        low = bisect.bisect_left(starts, qs - longest)
        high = bisect.bisect_left(starts, qe)
        spans = []
        hit_found = False
        for hit_strand, hqs, hqe, hss, hse in hits[low:high]:
            if hit_strand != strand or overlap(qs, qe, hqs, hqe) == 0:
                continue
            if overlap(ss, se, hss, hse) == 0:
                continue
            spans.append((max(qs, hqs), min(qe, hqe)))
            if 2 * overlap(qs, qe, hqs, hqe) >= qe - qs and 2 * overlap(ss, se, hss, hse) >= se - ss:
                hit_found = True
        found += hit_found
        covered += covered_length(spans)
    low_hits = 0
    if len(sys.argv) > 5:
        stretches = read_stretches(sys.argv[5])
        q_rows, s_rows = stretches["query"], stretches["subject"]
        q_starts, s_starts = [r[0] for r in q_rows], [r[0] for r in s_rows]
        for _, hqs, hqe, hss, hse in hits:
            if (2 * inside(q_rows, q_starts, hqs, hqe) >= hqe - hqs or
                    2 * inside(s_rows, s_starts, hss, hse) >= hse - hss):
                low_hits += 1
    print("%d %d %.4f %d %d" % (found, len(truth), covered / max(1, planted), len(hits), low_hits))


if __name__ == "__main__":
    main()
