#!/usr/bin/env python3
"""Counts the planted segments that a tool's hits found.

usage: score_hits.py TRUTH FORMAT HITS
FORMAT is dorv3 (dorv -d 3), blast6 (blastn -outfmt 6) or lastz (lastz
--format=general-:zstart1,end1,zstart2,end2,strand2 with the subject as target).
A segment counts as found when one hit on its strand covers at least half of
it in the query and in the subject.
"""
import sys


def read_truth(path):
    rows = []
    with open(path) as handle:
        for line in handle:
            qs, qe, ss, se, strand = line.split()
            rows.append((int(qs), int(qe), int(ss), int(se), strand))
    return rows


def read_hits(path, kind):
    hits = []
    with open(path) as handle:
        for line in handle:
            if not line.strip() or line.startswith("#"):
                continue
            f = line.split()
            if kind == "dorv3":
                qs, qe, ss, se = int(f[0]) - 1, int(f[1]), int(f[2]) - 1, int(f[3])
                strand = "+" if f[6] == "f" else "-"
            elif kind == "blast6":
                qs, qe, ss, se = int(f[6]) - 1, int(f[7]), int(f[8]), int(f[9])
                strand = "+" if ss <= se else "-"
                ss, se = min(ss, se) - 1, max(ss, se)
            elif kind == "lastz":
                # target = subject (start1, end1), query = start2, end2 on strand2;
                # on the minus strand lastz counts query positions from the end.
                ss, se, qs, qe, strand = int(f[0]), int(f[1]), int(f[2]), int(f[3]), f[4]
                if strand == "-":
                    hits.append(("rc", qs, qe, ss, se))
                    continue
            else:
                raise SystemExit("unknown format " + kind)
            hits.append((strand, qs, qe, ss, se))
    return hits


def overlap(a0, a1, b0, b1):
    return max(0, min(a1, b1) - max(a0, b0))


def main():
    truth = read_truth(sys.argv[1])
    kind = sys.argv[2]
    hits = read_hits(sys.argv[3], kind)
    query_length = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    found = 0
    for qs, qe, ss, se, strand in truth:
        for hit in hits:
            hit_strand, hqs, hqe, hss, hse = hit
            if hit_strand == "rc":
                hit_strand, hqs, hqe = "-", query_length - hqe, query_length - hqs
            if hit_strand != strand:
                continue
            if 2 * overlap(qs, qe, hqs, hqe) >= qe - qs and 2 * overlap(ss, se, hss, hse) >= se - ss:
                found += 1
                break
    print("%d %d" % (found, len(truth)))


if __name__ == "__main__":
    main()
