#!/usr/bin/env python3
"""Writes a query and a subject multi-FASTA with planted homologous segments.

Unrelated uniform random backgrounds; each planted segment (200-2000 bp) is
copied from the query into the subject with about 25% substitutions
(transitions twice as frequent as transversions) and about 4% short indels,
and about a third of them reverse-complemented. The truth file lists one
segment per line: query start, query end, subject start, subject end, strand
(0-based, ends exclusive, query coordinates on its forward strand).

usage: plant_homologies.py SEED QUERY_LENGTH SUBJECT_LENGTH SEGMENTS OUT_PREFIX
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


def main():
    seed, query_length, subject_length, segments, prefix = sys.argv[1:6]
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
        copy = mutate(rng, piece)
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
    write_fasta(prefix + "query.fa", "query", query)
    write_fasta(prefix + "subject.fa", "subject", subject)
    with open(prefix + "truth.tsv", "w") as handle:
        for row in sorted(truth):
            handle.write("%d\t%d\t%d\t%d\t%s\n" % row)


if __name__ == "__main__":
    main()
