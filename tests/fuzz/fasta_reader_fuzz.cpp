// libFuzzer harness of the multi-FASTA reader. The first input byte picks the
// mode, the rest is the file content:
//   bit 0  also read the gzip-compressed content: it must give exactly the same
//          outcome (store, counts, messages, exit status) as the plain read;
//   bit 1  also read the compressed content cut short by 1 + (mode >> 2) bytes:
//          it must end with an error and status 1.
// Mode 0 with raw gzip bytes as content lets the fuzzer corrupt compressed data.
// Every read either succeeds with a store that keeps the chunk-table invariants
// or ends through the exit handler with status 1 and a final "* Error : " line;
// the handler jumps back here, and LeakSanitizer checks that nothing was left
// allocated.

#include "base/messages.h"
#include "sequence/fasta_reader.h"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <zlib.h>

namespace
{

std::jmp_buf g_exit_jump;
int g_exit_status = -1;

void jump_back(int status)
{
    g_exit_status = status;
    std::longjmp(g_exit_jump, 1);
}

std::string g_path;

void check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fasta_reader_fuzz: %s\n", what);
        std::abort();
    }
}

void write_file(const std::string &bytes)
{
    FILE *file = std::fopen(g_path.c_str(), "wb");
    check(file != nullptr, "cannot write the temporary file");
    if (!bytes.empty())
        check(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(), "short write");
    std::fclose(file);
}

std::string gzip_bytes(const uint8_t *data, size_t size)
{
    z_stream stream{};
    check(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK,
          "deflateInit2");
    std::string out(deflateBound(&stream, size) + 64, '\0');
    stream.next_in = const_cast<Bytef *>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef *>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    check(deflate(&stream, Z_FINISH) == Z_STREAM_END, "deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

struct outcome {
    int status;           // -1 when the read returned
    std::string messages; // standard error of the read
    std::string store;    // the store and counts, serialised
};

// Checks the invariants of a store made from `input_size` bytes and serialises it.
std::string check_and_serialise(const sequence_store &store,
                                const int64_t counts[4],
                                const int64_t trinucleotides[64],
                                size_t input_size)
{
    check(store.nbchunks >= 1, "no chunk");
    check(store.size >= 1 && static_cast<size_t>(store.size) <= input_size, "size");
    int64_t expected_start = 0;
    std::string out;
    for (int64_t k = 0; k < store.nbchunks; k++) {
        check(store.chunkname[k] != nullptr, "missing name");
        check(store.chunkstart[k] == expected_start, "chunks not back to back");
        check(store.chunksize[k] >= 1, "empty chunk");
        // The first word lies inside the name.
        const int64_t word_begin = store.chunkword_begin[k];
        const int64_t word_end = store.chunkword_end[k];
        check(0 <= word_begin && word_begin <= word_end &&
                  word_end <= static_cast<int64_t>(std::strlen(store.chunkname[k])),
              "first word outside the name");
        expected_start += store.chunksize[k];
        out += store.chunkname[k];
        out += '\n' + std::to_string(store.chunkstart[k]) + ' ' +
               std::to_string(store.chunksize[k]) + '\n';
    }
    check(expected_start == store.size, "chunks do not cover the store");
    int64_t nucleotides = 0;
    int64_t triples = 0;
    for (int64_t p = 0; p < store.size; p++)
        check(store.data[p] < 32, "code out of range");
    for (int x = 0; x < 4; x++)
        nucleotides += counts[x];
    for (int c = 0; c < 64; c++)
        triples += trinucleotides[c];
    check(nucleotides <= store.size && triples <= nucleotides, "counts");
    out.append(reinterpret_cast<const char *>(store.data), static_cast<size_t>(store.size));
    out.append(reinterpret_cast<const char *>(counts), 4 * sizeof(int64_t));
    out.append(reinterpret_cast<const char *>(trinucleotides), 64 * sizeof(int64_t));
    return out;
}

// Reads the temporary file with standard error captured.
void read_with_returning_exit(sequence_store *store, int64_t *counts, int64_t *trinucleotides)
{
    g_exit_status = -1;
    if (setjmp(g_exit_jump) == 0) CreateData(g_path.c_str(), store, counts, trinucleotides);
}

outcome read_file(size_t input_size)
{
    outcome result;
    char *captured = nullptr;
    size_t captured_size = 0;
    FILE *capture = open_memstream(&captured, &captured_size);
    check(capture != nullptr, "open_memstream");
    FILE *saved_stderr = stderr;
    // glibc lets the stdio stream be swapped; the sanitizers keep writing to fd 2.
    stderr = capture;
    sequence_store store{};
    int64_t counts[4] = {};
    int64_t trinucleotides[64] = {};
    read_with_returning_exit(&store, counts, trinucleotides);
    stderr = saved_stderr;
    std::fclose(capture);
    result.status = g_exit_status;
    result.messages.assign(captured, captured_size);
    std::free(captured);

    // Every line but an error's is an invalid-character warning.
    size_t line_begin = 0;
    std::string last_line;
    while (line_begin < result.messages.size()) {
        size_t line_end = result.messages.find('\n', line_begin);
        check(line_end != std::string::npos, "message without line end");
        last_line = result.messages.substr(line_begin, line_end - line_begin);
        const bool is_warning = last_line.rfind("* Warning : file \"", 0) == 0;
        const bool is_last = line_end + 1 == result.messages.size();
        check(is_warning || (is_last && result.status == 1), "unexpected message");
        line_begin = line_end + 1;
    }
    if (result.status == -1) {
        result.store = check_and_serialise(store, counts, trinucleotides, input_size);
        FreeData(&store);
    } else {
        check(result.status == 1, "exit status other than 1");
        check(last_line.rfind("* Error : ", 0) == 0, "error without its message");
        check(store.data == nullptr && store.chunkname == nullptr, "store left allocated");
        for (int x = 0; x < 4; x++)
            check(counts[x] == 0, "counts changed by a failed read");
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = std::getenv("TMPDIR");
    g_path = std::string(dir != nullptr ? dir : "/tmp") + "/dorv_fasta_reader_fuzz." +
             std::to_string(getpid());
    gp_exit_handler = jump_back;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t mode = size > 0 ? data[0] : 0;
    const uint8_t *content = size > 0 ? data + 1 : data;
    const size_t content_size = size > 0 ? size - 1 : 0;

    write_file(std::string(reinterpret_cast<const char *>(content), content_size));
    // Content that is itself compressed may unpack to more letters than bytes,
    // and compressing it once more gives a different file: no comparison then.
    const bool content_is_gzip = content_size >= 2 && content[0] == 0x1f && content[1] == 0x8b;
    const outcome plain = read_file(content_is_gzip ? SIZE_MAX : content_size);

    if ((mode & 3) != 0 && !content_is_gzip) {
        const std::string compressed = gzip_bytes(content, content_size);
        if (mode & 1) {
            write_file(compressed);
            const outcome unpacked = read_file(content_size);
            check(unpacked.status == plain.status, "gzip: other exit status");
            check(unpacked.messages == plain.messages, "gzip: other messages");
            check(unpacked.store == plain.store, "gzip: other store");
        }
        if (mode & 2) {
            const size_t cut = 1 + (mode >> 2);
            write_file(compressed.substr(0, compressed.size() > cut ? compressed.size() - cut : 0));
            const outcome truncated = read_file(content_size + 64);
            check(truncated.status == 1, "truncated gzip read as complete");
        }
    }
    unlink(g_path.c_str());
    return 0;
}
