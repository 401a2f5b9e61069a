// Writes a reproducible multi-FASTA file for the reader benchmark.
//   make_fasta_tool OUTPUT BYTES [SEED]
// Records of 1 kb to 4 Mb of random ACGT (60 letters a line) with some lower
// case stretches and N runs, until the file holds at least BYTES bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Writes records from one shared generator state, which main seeds before the first draw. Each
// record draws its length, then builds its letters one by one, with the rolls for runs and the
// batches of base bits interleaved on the same stream. Adding, dropping or reordering a draw
// therefore changes what follows it for a given seed.
static uint64_t g_state;

// xorshift64*: fast, and the same stream on every machine for a given seed.
static uint64_t next_random()
{
    // Zero maps to itself under these shifts, so the state must start nonzero. The multiplication
    // below alters only the returned value, not the state.
    g_state ^= g_state >> 12;
    g_state ^= g_state << 25;
    g_state ^= g_state >> 27;
    return g_state * 2685821657736338717ull;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT BYTES [SEED]\n", argv[0]);
        return 2;
    }
    const uint64_t target = std::strtoull(argv[2], nullptr, 10);
    g_state = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    // Seed 0, or a seed argument that does not start with a number, gives the same file as seed 1.
    if (g_state == 0) g_state = 1;
    FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    static char buffer[1 << 20];
    // Must come before the first output; the buffer is static because the stream uses it until
    // fclose.
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
    const char upper[] = "ACGT";
    const char lower[] = "acgt";
    uint64_t written = 0;
    uint64_t record = 0;
    char line[62];
    // Tested only between records, so the file can pass the target by nearly a whole record.
    while (written < target) {
        written += static_cast<uint64_t>(std::fprintf(out, ">chr%llu synthetic record %llu\n",
                                                      static_cast<unsigned long long>(record),
                                                      static_cast<unsigned long long>(record)));
        record++;
        const uint64_t length = 1000 + next_random() % 4000000;
        uint64_t done = 0;
        uint64_t bits = 0;
        int bits_left = 0;
        int lower_left = 0;
        int n_left = 0;
        while (done < length) {
            const int width = length - done < 60 ? static_cast<int>(length - done) : 60;
            for (int k = 0; k < width; k++) {
                if (lower_left == 0 && n_left == 0) {
                    // Rolled only outside a run: 3 in 10000 start N, 27 in 10000 lower case. Runs
                    // continue across line ends but stop with the record.
                    const uint64_t roll = next_random() % 10000;
                    if (roll < 3)
                        n_left = 1 + static_cast<int>(next_random() % 200);
                    else if (roll < 30)
                        lower_left = 1 + static_cast<int>(next_random() % 500);
                }
                // One 64-bit draw serves 32 letters at two bits each; N positions use up their
                // bits too.
                if (bits_left == 0) {
                    bits = next_random();
                    bits_left = 32;
                }
                const int value = static_cast<int>(bits & 3);
                bits >>= 2;
                bits_left--;
                if (n_left > 0) {
                    line[k] = 'N';
                    n_left--;
                } else if (lower_left > 0) {
                    line[k] = lower[value];
                    lower_left--;
                } else {
                    line[k] = upper[value];
                }
            }
            line[width] = '\n';
            std::fwrite(line, 1, static_cast<size_t>(width) + 1, out);
            written += static_cast<uint64_t>(width) + 1;
            done += static_cast<uint64_t>(width);
        }
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
