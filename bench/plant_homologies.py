#!/usr/bin/env python3
"""Writes a query and a subject multi-FASTA with planted homologous segments.

Unrelated uniform random backgrounds; each planted segment (200-2000 bp) is
copied from the query into the subject with about 25% substitutions
(transitions twice as frequent as transversions) and about 4% short indels,
and about a third of them reverse-complemented. The truth file lists one
segment per line: query start, query end, subject start, subject end, strand
(0-based, ends exclusive, query coordinates on its forward strand).

usage: plant_homologies.py SEED QUERY_LENGTH SUBJECT_LENGTH SEGMENTS OUT_PREFIX
                           [SUBSTITUTION_RATE INDEL_RATE [LOW_COMPLEXITY_FRACTION]]

The optional rates replace 0.25 and 0.04 (the output for the same seed is
otherwise unchanged). With LOW_COMPLEXITY_FRACTION, that fraction of each file
is then overwritten, outside the planted segments, by low-complexity stretches
(200-2000 bp: 90% A/T, 90% G/C, or tandem repeats of a 1-6 base unit with 5%
substitutions); OUT_PREFIX + "low_complexity.tsv" lists them (file, start,
end, kind; 0-based, end exclusive).
"""
import random
import sys

TRANSITION = {"A": "G", "G": "A", "C": "T", "T": "C"}
TRANSVERSIONS = {"A": "CT", "G": "CT", "C": "AG", "T": "AG"}
COMPLEMENT = str.maketrans("ACGT", "TGCA")


def mutate(rng, segment, substitution_rate=0.25, indel_rate=0.04):
    out = []
    for base in segment:
        r = rng.random()
        if r < indel_rate / 2:
            continue  # deletion of this base
        if r < indel_rate:
            out.append(base)
            out.append("".join(rng.choice("ACGT") for _ in range(rng.randint(1, 3))))
            continue
        if rng.random() < substitution_rate:
            if rng.random() < 2.0 / 3.0:
                out.append(TRANSITION[base])
            else:
                out.append(rng.choice(TRANSVERSIONS[base]))
        else:
            out.append(base)
    return "".join(out)


def write_fasta(path, name, sequence):
    with open(path, "w") as handle:
        handle.write(">%s\n" % name)
        for i in range(0, len(sequence), 60):
            handle.write(sequence[i:i + 60] + "\n")


def low_complexity_stretch(rng, length):
    kind = rng.choice(["at", "gc", "repeat"])
    if kind == "at":
        text = [rng.choice("AT") if rng.random() < 0.9 else rng.choice("CG") for _ in range(length)]
    elif kind == "gc":
        text = [rng.choice("CG") if rng.random() < 0.9 else rng.choice("AT") for _ in range(length)]
    else:
        unit = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 6)))
        text = [unit[k % len(unit)] if rng.random() >= 0.05 else rng.choice("ACGT")
                for k in range(length)]
    return kind, "".join(text)


def add_low_complexity(rng, sequence, planted, fraction):
    """Overwrites about `fraction` of `sequence` outside the `planted` intervals."""
    text = list(sequence)
    taken = sorted(planted)
    stretches = []
    goal = int(fraction * len(sequence))
    covered = 0
    tries = 0
    while covered < goal and tries < 100000:
        tries += 1
        length = rng.randint(200, 2000)
        start = rng.randint(0, max(0, len(sequence) - length))
        end = start + length
        if any(s < end and start < e for s, e in taken):
            continue
        kind, piece = low_complexity_stretch(rng, length)
        text[start:end] = piece
        taken.append((start, end))
        stretches.append((start, end, kind))
        covered += length
    return "".join(text), sorted(stretches)


def main():
    seed, query_length, subject_length, segments, prefix = sys.argv[1:6]
    substitution_rate = float(sys.argv[6]) if len(sys.argv) > 6 else 0.25
    indel_rate = float(sys.argv[7]) if len(sys.argv) > 7 else 0.04
    low_fraction = float(sys.argv[8]) if len(sys.argv) > 8 else 0.0
    rng = random.Random(int(seed))
    query_length, subject_length, segments = int(query_length), int(subject_length), int(segments)
    query = [rng.choice("ACGT") for _ in range(query_length)]
    query = "".join(query)
    # Segments sit in disjoint slots of both sequences, in shuffled subject order.
    query_slot = query_length // segments
    subject_slot = subject_length // segments
    order = list(range(segments))
    rng.shuffle(order)
    subject_parts = []
    truth = []
    position = 0
    for slot in range(segments):
        source = order[slot]
        length = rng.randint(200, min(2000, query_slot - 10, subject_slot // 2))
        q_start = source * query_slot + rng.randint(0, query_slot - length)
        piece = query[q_start:q_start + length]
        strand = "-" if rng.random() < 1.0 / 3.0 else "+"
        if strand == "-":
            piece = piece.translate(COMPLEMENT)[::-1]
        copy = mutate(rng, piece, substitution_rate, indel_rate)
        gap = rng.randint(0, subject_slot - len(copy)) if subject_slot > len(copy) else 0
        background = "".join(rng.choice("ACGT") for _ in range(gap))
        subject_parts.append(background)
        position += gap
        truth.append((q_start, q_start + length, position, position + len(copy), strand))
        subject_parts.append(copy)
        position += len(copy)
        tail = max(0, (slot + 1) * subject_slot - position)
        subject_parts.append("".join(rng.choice("ACGT") for _ in range(tail)))
        position += tail
    subject = "".join(subject_parts)
    if low_fraction > 0:
        # A separate generator keeps the planted pair identical to the one without stretches.
        low_rng = random.Random(int(seed) * 7919 + 1)
        query, query_low = add_low_complexity(
            low_rng, query, [(t[0], t[1]) for t in truth], low_fraction)
        subject, subject_low = add_low_complexity(
            low_rng, subject, [(t[2], t[3]) for t in truth], low_fraction)
        with open(prefix + "low_complexity.tsv", "w") as handle:
            for name, rows in (("query", query_low), ("subject", subject_low)):
                for start, end, kind in rows:
                    handle.write("%s\t%d\t%d\t%s\n" % (name, start, end, kind))
    write_fasta(prefix + "query.fa", "query", query)
    write_fasta(prefix + "subject.fa", "subject", subject)
    with open(prefix + "truth.tsv", "w") as handle:
        for row in sorted(truth):
            handle.write("%d\t%d\t%d\t%d\t%s\n" % row)


if __name__ == "__main__":
    main()
