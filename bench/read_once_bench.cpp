// Reads one multi-FASTA file (plain or gzip) once with CreateData, both passes
// and the counts included, and prints what it found with the wall time:
//   read_once_bench FILE [narrow]
// "narrow" keeps the reader on its 16-byte scans, even on an AVX2 processor.
// Meant to run under /usr/bin/time -v (bench/read_bench.sh).

#include "sequence/fasta_reader.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "narrow") != 0)) {
        std::fprintf(stderr, "usage: %s FILE [narrow]\n", argv[0]);
        return 2;
    }
    if (argc == 3) gv_reader_wide_scan = false;
    sequence_store store{};
    int64_t counts[4] = {};
    int64_t trinucleotides[64] = {};
    const auto start = std::chrono::steady_clock::now();
    CreateData(argv[1], &store, counts, trinucleotides);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    int64_t triples = 0;
    for (int64_t count : trinucleotides)
        triples += count;
    std::printf("letters %lld chunks %lld A %lld C %lld G %lld T %lld triples %lld read %.3f s\n",
                static_cast<long long>(store.size), static_cast<long long>(store.nbchunks),
                static_cast<long long>(counts[0]), static_cast<long long>(counts[1]),
                static_cast<long long>(counts[2]), static_cast<long long>(counts[3]),
                static_cast<long long>(triples), elapsed.count());
    return 0;
}
