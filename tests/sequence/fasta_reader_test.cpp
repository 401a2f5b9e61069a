/*
 * Checks that CreateData turns sequence text, plain or gzip, from a regular file or a FIFO, into a
 * store of letter codes and chunks, with the right counts, warnings and errors. A helper puts the
 * bytes in place, runs the read with standard error captured and turns the store into a comparable
 * result. That result is held against hand-written tables or against a slow second implementation
 * of the same rules. Fatal errors are observed in forked children or through an exit handler that
 * jumps back. The tests share one scratch folder and the global scan-width switch.
 */
#include "base/messages.h"
#include "base/params.h"
#include "sequence/fasta_reader.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace
{

// ---------------------------------------------------------------------------
// Files, compression and FIFOs.

std::string scratch_dir()
{
    // Filled on the first call and kept, so all paths of one run lie in the same folder.
    static std::string dir;
    if (dir.empty()) {
        std::string pattern = ::testing::TempDir() + "dorv_reader_XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer with its
        // own terminating zero.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        const char *made = mkdtemp(buffer.data());
        EXPECT_NE(made, nullptr);
        // Without a folder of its own the run falls back to the general temporary folder, which
        // the cleanup must then leave alone.
        dir = made != nullptr ? made : ::testing::TempDir();
    }
    return dir;
}

std::string scratch_path(const std::string &leaf)
{
    return scratch_dir() + "/" + leaf;
}

// Removes the scratch folder once all tests have run. Death tests fork at the
// statement (the default style; no writer thread is alive then), so a child
// neither makes a folder of its own nor runs this.
class scratch_cleanup : public ::testing::Environment
{
  public:
    void TearDown() override
    {
        // The name marks a folder made by this run. Without the test, the fallback case would
        // delete the whole temporary folder.
        if (scratch_dir().find("dorv_reader_") == std::string::npos) return;
        // FTW_DEPTH visits the contents before their folder, since remove fails on a folder that
        // is not empty. FTW_PHYS keeps the walk from following symbolic links out of the folder.
        nftw(
            scratch_dir().c_str(),
            [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
};
::testing::Environment *const g_scratch_cleanup =
    ::testing::AddGlobalTestEnvironment(new scratch_cleanup);

// Returns void because the ASSERT macros leave the function with a plain return. A failure here is
// recorded, but the caller carries on.
void write_bytes(const std::string &path, const std::string &bytes)
{
    // Removes what an earlier use left at this path. Opening a leftover FIFO for writing would
    // block until somebody reads it.
    unlink(path.c_str());
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fclose(file), 0);
}

// One gzip member holding `text`.
std::string gzip_bytes(const std::string &text)
{
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the largest possible output, so the single Z_FINISH call below has room
    // to reach Z_STREAM_END. The string is cut to the real size afterwards.
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    // zlib declares its input pointer without const but only reads from it, so the cast leaves the
    // text unchanged.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Makes a FIFO at `path` and a thread that writes `bytes` into it once the
// reader opens it; the caller joins the thread after the read.
std::thread fifo_writer(const std::string &path, const std::string &bytes)
{
    unlink(path.c_str());
    // The FIFO is made on the calling thread, so it exists by the time this function returns and
    // the reader can open it straight away.
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    // Path and bytes are captured by copy, because the thread may still be running when the
    // arguments of the caller are gone.
    return std::thread([path, bytes]() {
        // Opening for writing blocks until the reader opens the other end, so the thread has to be
        // started before the read.
        int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        size_t done = 0;
        // A pipe may take fewer bytes than offered, so the loop goes on from where the last write
        // stopped. An error ends it early, and closing then shows the reader the end of the data.
        while (done < bytes.size()) {
            ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
            if (wrote <= 0) break;
            done += static_cast<size_t>(wrote);
        }
        close(fd);
    });
}

enum class input_kind { plain, gzip, fifo, gzip_fifo };
// Order matters to the random test, which picks a kind by round number modulo 4.
const input_kind ALL_KINDS[] = {input_kind::plain, input_kind::gzip, input_kind::fifo,
                                input_kind::gzip_fifo};

const char *kind_name(input_kind kind)
{
    switch (kind) {
    case input_kind::plain: return "plain";
    case input_kind::gzip: return "gzip";
    case input_kind::fifo: return "fifo";
    case input_kind::gzip_fifo: return "gzip_fifo";
    }
    return "?";
}

// ---------------------------------------------------------------------------
// What a read produced, in comparable form.

struct chunk_view {
    std::string name;
    int64_t start;
    int64_t size;
    // Lets whole vectors of chunks be compared at once; the output operator below makes a mismatch
    // readable.
    bool operator==(const chunk_view &other) const
    {
        return name == other.name && start == other.start && size == other.size;
    }
};

std::ostream &operator<<(std::ostream &out, const chunk_view &chunk)
{
    return out << "{\"" << chunk.name << "\", " << chunk.start << ", " << chunk.size << "}";
}

struct read_result {
    std::vector<chunk_view> chunks;
    std::string letters; // the store as letters
    int64_t counts[4] = {};
    // Indexed by 16 * first + 4 * second + third nucleotide value, as triple_index computes it.
    int64_t trinucleotides[64] = {};
    std::string messages; // standard error of the read
};

// Uses EXPECT throughout, so one call reports all differing parts; the text in what tells which
// input and kind they belong to.
void expect_same(const read_result &expected, const read_result &actual, const std::string &what)
{
    EXPECT_EQ(expected.chunks, actual.chunks) << what;
    EXPECT_EQ(expected.letters, actual.letters) << what;
    EXPECT_EQ(expected.messages, actual.messages) << what;
    for (int x = 0; x < 4; x++)
        EXPECT_EQ(expected.counts[x], actual.counts[x]) << what << " count " << x;
    for (int c = 0; c < 64; c++)
        EXPECT_EQ(expected.trinucleotides[c], actual.trinucleotides[c]) << what << " triple " << c;
}

// Copies names, ranges and letters out of the store, so the result stays valid after FreeData.
// Counts and messages are not part of the store and are filled in by the caller.
read_result view_of(const sequence_store &store)
{
    read_result result;
    for (int64_t k = 0; k < store.nbchunks; k++)
        result.chunks.push_back({store.chunkname[k], store.chunkstart[k], store.chunksize[k]});
    // A code of 32 or more would index past the alphabet; it becomes '?' and so shows up as a
    // difference instead of a stray read.
    for (int64_t p = 0; p < store.size; p++)
        result.letters.push_back(store.data[p] < 32 ? gv_alphabet[store.data[p]] : '?');
    return result;
}

// Reads `bytes` as `kind` at `path` and returns what the store holds.
read_result read_as(const std::string &bytes, input_kind kind, const std::string &path)
{
    // Compression and transport are independent: the same text yields four inputs, and each must
    // give the same result apart from the file name.
    const bool compressed = kind == input_kind::gzip || kind == input_kind::gzip_fifo;
    const std::string on_disk = compressed ? gzip_bytes(bytes) : bytes;
    std::thread writer;
    // For a FIFO the writer must be waiting before CreateData opens the path, or the read would
    // block with nobody to feed it.
    if (kind == input_kind::fifo || kind == input_kind::gzip_fifo)
        writer = fifo_writer(path, on_disk);
    else
        write_bytes(path, on_disk);
    sequence_store store{};
    read_result scratch;
    ::testing::internal::CaptureStderr();
    // The counters start at zero because CreateData adds to them. They are kept in a separate
    // result, since view_of returns a fresh one.
    CreateData(path.c_str(), &store, scratch.counts, scratch.trinucleotides);
    const std::string messages = ::testing::internal::GetCapturedStderr();
    // Joined only after the read: the writer cannot finish before the reader has opened the FIFO
    // and taken its bytes.
    if (writer.joinable()) writer.join();
    read_result result = view_of(store);
    result.messages = messages;
    std::memcpy(result.counts, scratch.counts, sizeof result.counts);
    std::memcpy(result.trinucleotides, scratch.trinucleotides, sizeof result.trinucleotides);
    // The view already owns its copies, so the store can be released here. The next check relies
    // on FreeData resetting the data pointer.
    FreeData(&store);
    EXPECT_EQ(store.data, nullptr);
    unlink(path.c_str());
    return result;
}

int64_t triple_index(const char *triple)
{
    auto value = [](char letter) {
        return static_cast<int64_t>(
            gv_nucleotide_value[gv_letter_code[static_cast<unsigned char>(letter)]]);
    };
    // Reads the three letters as digits in base 4: "ACG" gives 0 + 4 + 2 = 6 and "CGT" gives 16 +
    // 8 + 3 = 27.
    return 16 * value(triple[0]) + 4 * value(triple[1]) + value(triple[2]);
}

// ---------------------------------------------------------------------------
// A slow reference of the reading rules for input whose header marks all sit
// in column 1: warnings with line and column, chunks (letters before the first
// header form a chunk named after the file, empty chunks vanish), counts.

bool is_mark(unsigned char byte)
{
    return byte == '>' || byte == '#' || byte == ':';
}

// Works in two passes over the text. The first follows line and column and builds the warnings;
// the second splits the text into records and derives chunks, letters and counts. Neither pass
// uses the scanning code under test, though both use the shared letter table.
read_result reference_read(const std::string &text, const std::string &file_name)
{
    read_result result;
    bool reported[256] = {};
    long line = 1;
    long column = 1;
    for (size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        // Either byte ends a line by itself, so a CRLF pair moves the line number by two.
        if (byte == '\n' || byte == '\r') {
            line++;
            column = 1;
            i++;
        } else if (is_mark(byte)) {
            // Header contents are skipped without any check. The column needs no reset, since the
            // mark sits in column 1 and nothing in the header moves it.
            while (i < text.size() && text[i] != '\n' && text[i] != '\r')
                i++;
            i++;
            line++;
        } else {
            // Blanks are neither letters nor invalid: they give no warning, yet they still move
            // the column. The table of reported bytes keeps each value to one warning per file.
            if (byte != ' ' && byte != '\t' && gv_letter_code[byte] < 0 && !reported[byte]) {
                reported[byte] = true;
                char warning_text[512];
                int length = std::snprintf(
                    warning_text, sizeof warning_text,
                    "* Warning : file \"%s\" : invalid character '%c' (\"0x%2X\") on line %ld, "
                    "column %ld (ignored and not reported anymore on this file)\n",
                    file_name.c_str(), byte, static_cast<unsigned>(byte), line, column);
                // Appended by length, because an invalid byte of value 0 is printed raw and would
                // end a C string in the middle of the message.
                result.messages.append(warning_text, static_cast<size_t>(length));
            }
            column++;
            i++;
        }
    }

    // The first record stands for letters ahead of any header and carries the file name. If there
    // are none it stays empty and is dropped below.
    std::vector<std::pair<std::string, std::string>> records = {{file_name, ""}};
    for (size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (is_mark(byte)) {
            std::string name;
            // Reads the name up to the line end but stores only its first 1024 characters. The
            // line end itself is left for the outer loop, which drops it as a non-letter.
            for (i++; i < text.size() && text[i] != '\n' && text[i] != '\r'; i++) {
                if (name.size() < 1024)
                    name.push_back(text[i] == ' ' || text[i] == '\t' ? '_' : text[i]);
            }
            records.push_back({name, ""});
        } else {
            if (gv_letter_code[byte] >= 0) records.back().second.push_back(static_cast<char>(byte));
            i++;
        }
    }
    int64_t start = 0;
    for (const auto &record : records) {
        // A dropped record leaves start where it is, so the remaining chunks follow one another
        // without gaps.
        if (record.second.empty()) continue;
        result.chunks.push_back({record.first, start, static_cast<int64_t>(record.second.size())});
        start += static_cast<int64_t>(record.second.size());
        result.letters += record.second;
        // Declared inside the loop, so each chunk begins without context and no triple spans two
        // chunks.
        int64_t context = 0;
        int counted = 0;
        for (char letter : record.second) {
            const int upper = std::toupper(static_cast<unsigned char>(letter));
            // Other letters are passed over without clearing the context, so "ACNGT" counts ACG
            // and CGT just as "ACGT" does.
            if (upper != 'A' && upper != 'C' && upper != 'G' && upper != 'T' && upper != 'U')
                continue;
            const int64_t n = upper == 'A' ? 0 : upper == 'C' ? 1 : upper == 'G' ? 2 : 3;
            result.counts[n]++;
            // Taking the remainder by 64 keeps the last three letters. For "ACGT" the context runs
            // 0, 1, 6, 27.
            context = (4 * context + n) % 64;
            // The first two letters of a chunk only fill the context; counting them would record
            // triples with made-up leading A's.
            if (++counted >= 3) result.trinucleotides[context]++;
        }
    }
    return result;
}

// Random text with header marks only at line starts, mixed line ends, blanks,
// invalid bytes and both cases.
std::string random_fasta(std::mt19937 &random, size_t lines, size_t max_line)
{
    // Holds no header mark, so marks can appear only as the first byte of a line or inside a
    // header, as the reference requires. The sizes below subtract one to leave out the terminating
    // zero.
    static const char sequence_bytes[] = "ACGTACGTACGTacgtNnRyUuKb  \t-*X0\x01\xff";
    static const char name_bytes[] = "abc xyz\t>#:-_09";
    static const char *const line_ends[] = {"\n", "\r\n", "\r", "\n"};
    std::string text;
    for (size_t line = 0; line < lines; line++) {
        const size_t length = random() % (max_line + 1);
        if (random() % 5 == 0) {
            text.push_back(">#:"[random() % 3]);
            for (size_t k = 0; k < length; k++)
                text.push_back(name_bytes[random() % (sizeof name_bytes - 1)]);
        } else {
            for (size_t k = 0; k < length; k++)
                text.push_back(sequence_bytes[random() % (sizeof sequence_bytes - 1)]);
        }
        // The last line goes without a line end about half of the time, so input that stops in the
        // middle of a line or header is covered too.
        if (line + 1 < lines || random() % 2 == 0) text += line_ends[random() % 4];
    }
    return text;
}

int64_t letter_count(const std::string &text)
{
    // Only meaningful for the reference's inputs: letters outside header lines.
    return static_cast<int64_t>(reference_read(text, "x").letters.size());
}

// ---------------------------------------------------------------------------
// Layout of the store.

struct layout_case {
    const char *name;
    std::string text;
    std::vector<chunk_view> chunks; // "<file>" stands for the file name
    const char *letters;
};

// Each row runs through all four input kinds and must leave standard error empty, so none of the
// texts may contain an invalid byte outside a header.
TEST(fasta_reader, layout_cases_give_their_chunks_for_every_input_kind)
{
    const std::string long_name(1500, 'n');
    const std::vector<layout_case> cases = {
        {"blank_and_tab_in_header_become_underscores",
         ">a b\tc\nACGT\n>d\nTTGCA\n",
         {{"a_b_c", 0, 4}, {"d", 4, 5}},
         "ACGTTTGCA"},
        {"no_header_is_one_chunk_named_after_file", "ACGT\nAC\n", {{"<file>", 0, 6}}, "ACGTAC"},
        {"empty_chunk_before_a_header_is_dropped", ">x\n>y\nAC\n", {{"y", 0, 2}}, "AC"},
        {"empty_last_chunk_is_dropped", ">x\nAC\n>y\n", {{"x", 0, 2}}, "AC"},
        {"letters_before_first_header_form_a_chunk_named_after_file",
         "GG\n>x\nACG\n",
         {{"<file>", 0, 2}, {"x", 2, 3}},
         "GGACG"},
        {"letters_before_an_empty_only_header_keep_file_name",
         "GGT\n>x\n",
         {{"<file>", 0, 3}},
         "GGT"},
        {"crlf_line_ends", ">a\r\nAC\r\nGT\r\n>b\r\nT\r\n", {{"a", 0, 4}, {"b", 4, 1}}, "ACGTT"},
        {"header_at_end_without_line_end", ">x\nAC\n>y", {{"x", 0, 2}}, "AC"},
        {"other_header_marks_and_empty_name",
         "#a\nAC\n:\nG\n>\nT",
         {{"a", 0, 2}, {"", 2, 1}, {"", 3, 1}},
         "ACGT"},
        {"header_name_keeps_first_1024_characters",
         ">" + long_name + "\nA\n",
         {{std::string(1024, 'n'), 0, 1}},
         "A"},
        {"lower_case_keeps_its_codes_and_blanks_are_skipped",
         ">q\n acgt\tACGT nN \nU u\n",
         {{"q", 0, 12}},
         "acgtACGTnNUu"},
        {"nothing_inside_a_header_is_validated", ">a-*\x01>#\nA\n", {{"a-*\x01>#", 0, 1}}, "A"},
    };
    for (const layout_case &row : cases) {
        for (input_kind kind : ALL_KINDS) {
            const std::string path = scratch_path(std::string("layout_") + kind_name(kind));
            const read_result result = read_as(row.text, kind, path);
            std::vector<chunk_view> expected = row.chunks;
            // The name of a headerless chunk is the path as given to CreateData, known only here,
            // so the placeholder is replaced in a copy of the row.
            for (chunk_view &chunk : expected)
                if (chunk.name == "<file>") chunk.name = path;
            const std::string what = std::string(row.name) + " / " + kind_name(kind);
            EXPECT_EQ(result.chunks, expected) << what;
            EXPECT_EQ(result.letters, row.letters) << what;
            EXPECT_EQ(result.messages, "") << what;
        }
    }
}

// ---------------------------------------------------------------------------
// Composition counts.

struct composition_case {
    const char *name;
    const char *text;
    int64_t counts[4];
    std::vector<std::pair<const char *, int64_t>> triples; // all others are 0
};

// A run of n counted letters holds n - 2 triples: the 20 A's give 18, and the 16 letters of the
// mixed run give 4 + 4 + 3 + 3 = 14. Rows with fewer than three letters since the last header give
// none.
TEST(fasta_reader, composition_counts_follow_counted_letters_within_a_chunk)
{
    const std::vector<composition_case> cases = {
        {"ambiguity_after_counted_letters", ">q\nACGTN\n", {1, 1, 1, 1}, {{"ACG", 1}, {"CGT", 1}}},
        {"ambiguity_does_not_break_context", ">q\nACNGT\n", {1, 1, 1, 1}, {{"ACG", 1}, {"CGT", 1}}},
        {"lower_case_and_u_count_as_acgt", ">q\nacgu\n", {1, 1, 1, 1}, {{"ACG", 1}, {"CGT", 1}}},
        {"line_break_does_not_break_context",
         ">q\nAC\nGT\n",
         {1, 1, 1, 1},
         {{"ACG", 1}, {"CGT", 1}}},
        {"header_resets_context", ">a\nAC\n>b\nGT\n", {1, 1, 1, 1}, {}},
        {"first_header_resets_context_after_leading_letters", "AC\n>b\nGT\n", {1, 1, 1, 1}, {}},
        {"other_letters_are_not_counted", ">q\nRYKWSMBDHVNAAAA\n", {4, 0, 0, 0}, {{"AAA", 2}}},
        {"two_letters_give_no_triple", ">q\nTT\n", {0, 0, 0, 2}, {}},
        // Long runs of plain letters, where triples are counted eight letters at a time.
        {"long_homopolymer", ">q\nAAAAAAAAAAAAAAAAAAAA\n", {20, 0, 0, 0}, {{"AAA", 18}}},
        {"long_mixed_case_run",
         ">q\nacgtACGTacgtACGT\n",
         {4, 4, 4, 4},
         {{"ACG", 4}, {"CGT", 4}, {"GTA", 3}, {"TAC", 3}}},
        {"ambiguity_inside_a_long_run_keeps_context",
         ">q\nACGTACGTNACGTACGT\n",
         {4, 4, 4, 4},
         {{"ACG", 4}, {"CGT", 4}, {"GTA", 3}, {"TAC", 3}}},
    };
    for (const composition_case &row : cases) {
        const read_result result = read_as(row.text, input_kind::plain, scratch_path("counts"));
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(result.counts[x], row.counts[x]) << row.name << " nucleotide " << x;
        // Starts from all zeros, so a triple that the row does not list must not have been
        // counted.
        int64_t expected[64] = {};
        for (const auto &triple : row.triples)
            expected[triple_index(triple.first)] = triple.second;
        for (int c = 0; c < 64; c++)
            EXPECT_EQ(result.trinucleotides[c], expected[c]) << row.name << " triple " << c;
    }
}

// One A and one T turn 10 into 11 and 40 into 41, and the ACG count rises from 5 to 6. A reader
// that overwrote the counters would give 1 in each place.
TEST(fasta_reader, counts_are_added_to_the_callers_counters)
{
    const std::string path = scratch_path("accumulate");
    write_bytes(path, ">q\nACGT\n");
    int64_t counts[4] = {10, 20, 30, 40};
    int64_t trinucleotides[64] = {};
    trinucleotides[triple_index("ACG")] = 5;
    sequence_store store{};
    CreateData(path.c_str(), &store, counts, trinucleotides);
    FreeData(&store);
    EXPECT_EQ(counts[0], 11);
    EXPECT_EQ(counts[3], 41);
    EXPECT_EQ(trinucleotides[triple_index("ACG")], 6);
    EXPECT_EQ(trinucleotides[triple_index("CGT")], 1);
}

// ---------------------------------------------------------------------------
// Warnings.

struct warning_case {
    const char *name;
    std::string text;
    const char *letters;
    std::vector<std::string> warnings; // "<file>" stands for the file name
};

// Builds the whole line as the reader prints it. The hex text is passed ready-made because a
// single digit is padded with a blank, as in "0x 1".
std::string warning_line(
    const std::string &file, const std::string &shown, const char *hex, long line, long column)
{
    return "* Warning : file \"" + file + "\" : invalid character '" + shown + "' (\"" + hex +
           "\") on line " + std::to_string(line) + ", column " + std::to_string(column) +
           " (ignored and not reported anymore on this file)\n";
}

TEST(fasta_reader, invalid_bytes_are_reported_once_per_value_and_skipped)
{
    const std::string path_tag = "<file>";
    std::string long_lines = ">q\n";
    for (int k = 0; k < 3; k++)
        long_lines += "ACGTACGTACACGTACGTACACGTACGTACACGTACGTAC\n";
    for (int k = 0; k < 2; k++)
        long_lines += "acgtnACGTNacgtnACGTNacgtnACGTNacgtnACGTN\r\n";
    long_lines += "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT*\n";
    // Columns count bytes, blanks included: in " \tA X" the X is the fifth byte, and the tab
    // counts as one. A value already reported stays silent later, so in "AC-*" only the star is
    // named, at column 4.
    const std::vector<warning_case> cases = {
        // Lines long enough to be taken 16 bytes at a time still count their
        // line ends and columns.
        {"line_and_column_after_long_lines",
         long_lines,
         nullptr,
         {warning_line(path_tag, "*", "0x2A", 9, 41)}},
        {"dash_reported_once_star_reported_too",
         ">q\nACGT-ACGT\nAC-*\n",
         "ACGTACGTAC",
         {warning_line(path_tag, "-", "0x2D", 2, 5), warning_line(path_tag, "*", "0x2A", 3, 4)}},
        {"crlf_counts_two_lines_per_line_end",
         ">q\r\nAC\r\nA-\r\n",
         "ACA",
         {warning_line(path_tag, "-", "0x2D", 5, 2)}},
        {"blanks_move_the_column",
         ">q\n \tA X\n",
         "A",
         {warning_line(path_tag, "X", "0x58", 2, 5)}},
        {"small_byte_value_is_padded_and_printed_raw",
         std::string(">q\nA\x01\x00", 6),
         "A",
         {warning_line(path_tag, "\x01", "0x 1", 2, 2),
          warning_line(path_tag, std::string(1, '\0'), "0x 0", 2, 3)}},
        {"digits_and_e_are_invalid",
         "ACE1\n",
         "AC",
         {warning_line(path_tag, "E", "0x45", 1, 3), warning_line(path_tag, "1", "0x31", 1, 4)}},
    };
    for (const warning_case &row : cases) {
        for (input_kind kind : {input_kind::plain, input_kind::gzip}) {
            const std::string path = scratch_path("warnings");
            const read_result result = read_as(row.text, kind, path);
            std::string expected;
            // Taken by value, since the placeholder is overwritten with the path of this run. The
            // lines are joined in order, so the order of the warnings is checked too.
            for (std::string line : row.warnings) {
                line.replace(line.find(path_tag), path_tag.size(), path);
                expected += line;
            }
            EXPECT_EQ(result.messages, expected) << row.name << " / " << kind_name(kind);
            // A null entry means that the row is only about the warning text.
            if (row.letters != nullptr) {
                EXPECT_EQ(result.letters, row.letters) << row.name << " / " << kind_name(kind);
            }
        }
    }
}

TEST(fasta_reader, binary_garbage_keeps_only_letters_and_warns_once_per_byte_value)
{
    // Every byte value but the header marks, twice, after a header line.
    std::string text = ">g\n";
    // The second round repeats each value, which must add letters but no further warnings.
    for (int round = 0; round < 2; round++)
        for (int byte = 0; byte < 256; byte++)
            if (!is_mark(static_cast<unsigned char>(byte))) text.push_back(static_cast<char>(byte));
    const std::string path = scratch_path("garbage");
    const read_result result = read_as(text, input_kind::plain, path);
    size_t warnings = 0;
    for (size_t at = result.messages.find("* Warning : "); at != std::string::npos;
         at = result.messages.find("* Warning : ", at + 1))
        warnings++;
    // 256 values less 32 letters, 2 blanks, 2 line ends and 3 header marks.
    EXPECT_EQ(warnings, 217u);
    ASSERT_EQ(result.chunks.size(), 1u);
    EXPECT_EQ(result.chunks[0].name, "g");
    // All 32 letters of the alphabet, met once in each of the two rounds.
    EXPECT_EQ(result.chunks[0].size, 64);
    // The count alone would accept wrong positions, so the text is compared as well. The line feed
    // and carriage return among the bytes move the line number halfway.
    EXPECT_EQ(result.messages, reference_read(text, path).messages);
}

// ---------------------------------------------------------------------------
// Agreement with the reference on random and large input.

TEST(fasta_reader, random_files_match_the_reference_for_every_input_kind)
{
    // A fixed seed makes every run compare the same files, so a failing round can be repeated.
    std::mt19937 random(20240611);
    int compared = 0;
    for (int round = 0; round < 150; round++) {
        const std::string text = random_fasta(random, 1 + random() % 12, 1 + random() % 30);
        // Text without any letter is an error that ends the process, so such a draw cannot go
        // through read_as.
        if (letter_count(text) == 0) continue;
        const input_kind kind = ALL_KINDS[round % 4];
        const std::string path = scratch_path("random");
        const read_result result = read_as(text, kind, path);
        expect_same(reference_read(text, path), result,
                    "round " + std::to_string(round) + " / " + kind_name(kind));
        compared++;
    }
    // Guards against a generator change that makes nearly all rounds skip and leaves the test
    // passing on little.
    EXPECT_GT(compared, 100);
}

TEST(fasta_reader, large_file_across_block_and_copy_boundaries_matches_the_reference)
{
    // About 9 MB: the 1 MiB read and decompression blocks and the 4 MiB
    // segments of a FIFO copy all fall inside lines, headers and CRLF pairs.
    std::mt19937 random(7);
    std::string text;
    // Visits each multiple of 1 MiB below 9,000,000, which makes eight edges, odd and even in
    // turn.
    for (size_t edge = size_t{1} << 20; edge < 9'000'000; edge += size_t{1} << 20) {
        // One piece stays below 2500 bytes, so stopping 6000 bytes short leaves a positive amount
        // of padding at each edge. The added line feed closes a last line that random_fasta may
        // leave open.
        while (text.size() + 6000 < edge)
            text += random_fasta(random, 20, 120) + "\n";
        // Pad with a sequence line up to just before the edge, then put a
        // header (odd edges) or a CRLF pair (even edges) across it.
        const bool header_edge = (edge >> 20) % 2 == 1;
        // Position of the header mark, 20 bytes before an odd edge, or of the carriage return, the
        // last byte before an even one.
        const size_t pad_to = header_edge ? edge - 20 : edge - 1;
        // One byte less than pad_to, because the text appended next starts with one more byte, a
        // line feed or a T, ahead of the mark or carriage return.
        text.append(pad_to - text.size() - 1, 'G');
        // The header is longer than 20 bytes and so runs across the edge. In the other case the
        // carriage return ends one block and the line feed starts the next, where the pair must
        // still count as two line ends.
        text += header_edge ? "\n>straddling header across the edge\r\n" : "T\r\nACGT\n";
    }
    text += random_fasta(random, 20, 120);
    const std::string path = scratch_path("large");
    const read_result expected = reference_read(text, path);
    ASSERT_GT(expected.chunks.size(), 100u);
    for (input_kind kind : ALL_KINDS)
        expect_same(expected, read_as(text, kind, path), kind_name(kind));
}

// Restores the scan width chosen for the processor when a test ends.
struct scan_width_guard {
    // Read when the guard is made, so the guard must be declared before the test changes the
    // switch. The destructor also runs when a test leaves early.
    bool saved = gv_reader_wide_scan;
    ~scan_width_guard()
    {
        gv_reader_wide_scan = saved;
    }
};

TEST(fasta_reader, narrow_scans_give_the_same_results_as_the_wide_ones)
{
    // Random files and long lines of every letter, with both scan widths (the
    // wide one only where the processor has it).
    scan_width_guard guard;
    std::mt19937 random(99);
    std::vector<std::string> texts;
    for (int round = 0; round < 40; round++)
        texts.push_back(random_fasta(random, 1 + random() % 40, 1 + random() % 200));
    // Covers each letter twice in one line, a long run of one ambiguity letter that ends in plain
    // bases, and a long run of N.
    texts.push_back(">all\n" + std::string(gv_alphabet) + std::string(gv_alphabet) + "\n" +
                    std::string(300, 'y') + "ACGT\r\n" + std::string(100, 'N') + "\n");
    const bool widths[] = {false, true};
    for (bool wide : widths) {
        // The wide scan is switched on only if it was on at the start. On other processors the
        // second round repeats the narrow scan instead of running instructions that do not exist
        // there.
        gv_reader_wide_scan = wide && guard.saved;
        for (size_t t = 0; t < texts.size(); t++) {
            if (letter_count(texts[t]) == 0) continue;
            const std::string path = scratch_path("width");
            expect_same(reference_read(texts[t], path), read_as(texts[t], input_kind::plain, path),
                        "text " + std::to_string(t) + (wide ? " wide" : " narrow"));
        }
    }
}

TEST(fasta_reader, large_store_counted_by_helper_threads_matches_the_reference)
{
    // About 40 M letters: large enough for the page-populating helpers and
    // the composition thread. Chunks of every length (empty ones too), runs of
    // N, lower case and ambiguity letters that break the 16-code groups, and
    // headers right after one another, so that the context resets fall both
    // inside and at the ends of the published ranges.
    scan_width_guard guard;
    std::mt19937 random(2718);
    std::string text = "ACGTNACGT\n"; // letters before the first header
    static const char plain[] = "ACGTacgt";
    static const char mixed[] = "ACGTACGTNRYacgunk";
    while (text.size() < 41'000'000) {
        text += ">record " + std::to_string(text.size()) + (random() % 4 == 0 ? "\r\n" : "\n");
        if (random() % 8 == 0) continue; // an empty chunk
        // One record in eight is very short, from none to 39 letters; the others reach up to two
        // million, so short and long chunks follow one another at random.
        const size_t letters = random() % 8 == 0 ? random() % 40 : random() % 2'000'000;
        std::string line;
        for (size_t k = 0; k < letters; k++) {
            const unsigned roll = random() % 1000;
            // In a thousand draws about 990 give plain bases. The rest insert a run of up to 49
            // N's or one letter from the mixed set, so lines may grow past 60 before they are cut.
            if (roll < 990)
                line.push_back(plain[random() % 8]);
            else if (roll < 995)
                line.append(random() % 50, 'N');
            else
                line.push_back(mixed[random() % (sizeof mixed - 1)]);
            if (line.size() >= 60) {
                text += line + "\n";
                line.clear();
            }
        }
        text += line + "\n";
    }
    const std::string path = scratch_path("helpers");
    // Computed once and used for all three reads, since the path, which appears in names and
    // warnings, stays the same.
    const read_result expected = reference_read(text, path);
    ASSERT_GT(expected.letters.size(), size_t{40'000'000});
    const bool widths[] = {false, true};
    for (bool wide : widths) {
        gv_reader_wide_scan = wide && guard.saved;
        expect_same(expected, read_as(text, input_kind::plain, path), wide ? "wide" : "narrow");
    }
    // Runs with the width left by the last round. A FIFO has no size to ask for in advance, so
    // this takes the large input through the streamed path.
    expect_same(expected, read_as(text, input_kind::fifo, path), "fifo");
}

TEST(fasta_reader, concatenated_gzip_members_read_as_their_joined_text)
{
    // The first text stops in the middle of a line and the second goes on with it, so line and
    // context must carry over from one member to the next.
    const std::string first = ">a\nACGT\nAC";
    const std::string second = "GT\n>b\nTT-\n";
    const std::string path = scratch_path("members");
    // Both reads use the same path, because warnings contain the file name and would differ
    // otherwise. This one comes first, as read_as deletes the file when it is done.
    const read_result plain = read_as(first + second, input_kind::plain, path);
    // An empty member in the middle must not be taken for the end of the data.
    write_bytes(path, gzip_bytes(first) + gzip_bytes("") + gzip_bytes(second));
    sequence_store store{};
    read_result joined;
    ::testing::internal::CaptureStderr();
    // Called directly, because read_as would compress the whole text as a single member.
    CreateData(path.c_str(), &store, joined.counts, joined.trinucleotides);
    const std::string messages = ::testing::internal::GetCapturedStderr();
    read_result view = view_of(store);
    view.messages = messages;
    std::memcpy(view.counts, joined.counts, sizeof view.counts);
    std::memcpy(view.trinucleotides, joined.trinucleotides, sizeof view.trinucleotides);
    FreeData(&store);
    expect_same(plain, view, "members");
}

TEST(fasta_reader, compressed_input_is_detected_by_content_not_by_name)
{
    const std::string text = ">q\nACGT\n";
    const read_result compressed_plain_name = read_as(text, input_kind::gzip, scratch_path("q.fa"));
    const read_result plain_gz_name = read_as(text, input_kind::plain, scratch_path("q.fa.gz"));
    EXPECT_EQ(compressed_plain_name.letters, "ACGT");
    EXPECT_EQ(plain_gz_name.letters, "ACGT");
    // A lone 0x1f is not the magic: it is an invalid byte.
    const read_result half_magic = read_as("\x1f"
                                           "A",
                                           input_kind::plain, scratch_path("half"));
    EXPECT_EQ(half_magic.letters, "A");
    EXPECT_NE(half_magic.messages.find("0x1F"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Errors: the process ends with status 1 and the message.

struct error_case {
    const char *name;
    std::string bytes; // written as they are
    const char *pattern;
};

TEST(fasta_reader_death, input_errors_end_with_their_message_and_status_1)
{
    const std::string sample = ">x\nACGTACGTTTGACCA\nGGT\n";
    std::string large;
    std::mt19937 random(3);
    for (int k = 0; k < 4000; k++)
        large.push_back("ACGT\n"[random() % 5]);
    const std::string compressed = gzip_bytes(sample);
    const std::string compressed_large = gzip_bytes(">x\n" + large);
    // A byte in the middle of the compressed stream is changed, away from header and trailer. What
    // zlib then complains about depends on the data, so the pattern accepts any reason.
    std::string flipped = compressed_large;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
    std::string bad_check = compressed;
    // A gzip trailer is four bytes of checksum followed by four of length, so this changes the
    // first checksum byte while the data still unpack.
    bad_check[bad_check.size() - 8] = static_cast<char>(bad_check[bad_check.size() - 8] ^ 1);

    std::string long_lines = ">x\n";
    for (int k = 0; k < 3; k++)
        long_lines += "ACGTACGTACACGTACGTACACGTACGTACACGTACGTAC\r\n";
    long_lines += "ACGTACGTACGTACGTACGT>\n";
    // Patterns are anchored at both ends where the error must be the only output. Input of invalid
    // bytes alone first gives its warnings and then the empty file error. Cutting four bytes
    // removes only the length part of the trailer, and this already counts as truncated.
    const std::vector<error_case> cases = {
        {"header_mark_after_long_lines", long_lines,
         "^\\* Error : file \"[^\"]*\" : invalid header char '>' on line 8, column 21\n$"},
        {"header_mark_not_in_column_1", ">x\nAC\n GT>\n",
         "^\\* Error : file \"[^\"]*\" : invalid header char '>' on line 3, column 4\n$"},
        {"header_mark_after_crlf", ">x\r\nAC\r\nA#\r\n",
         "^\\* Error : file \"[^\"]*\" : invalid header char '#' on line 5, column 2\n$"},
        {"zero_byte_file", "", "^\\* Error : empty file \"[^\"]*\"\n$"},
        {"header_only_file", ">a\n>b\n", "^\\* Error : empty file \"[^\"]*\"\n$"},
        {"only_invalid_bytes", "1234\n", "Warning.*\n\\* Error : empty file \"[^\"]*\"\n$"},
        {"gzip_header_mark_not_in_column_1", gzip_bytes(">x\nAC\n GT>\n"),
         "^\\* Error : file \"[^\"]*\" : invalid header char '>' on line 3, column 4\n$"},
        {"gzip_of_empty_text", gzip_bytes(""), "^\\* Error : empty file \"[^\"]*\"\n$"},
        {"gzip_missing_trailer", compressed.substr(0, compressed.size() - 4),
         "^\\* Error : file \"[^\"]*\" : truncated compressed data\n$"},
        {"gzip_cut_in_half", compressed_large.substr(0, compressed_large.size() / 2),
         "^\\* Error : file \"[^\"]*\" : truncated compressed data\n$"},
        {"gzip_magic_only", "\x1f\x8b",
         "^\\* Error : file \"[^\"]*\" : truncated compressed data\n$"},
        {"gzip_corrupt_data", flipped,
         "^\\* Error : file \"[^\"]*\" : corrupt compressed data \\(.+\\)\n$"},
        {"gzip_wrong_check", bad_check,
         "^\\* Error : file \"[^\"]*\" : corrupt compressed data \\(incorrect data check\\)\n$"},
        {"gzip_trailing_garbage", compressed + "junk",
         "^\\* Error : file \"[^\"]*\" : corrupt compressed data \\(.+\\)\n$"},
    };
    for (const error_case &row : cases) {
        const std::string path = scratch_path(std::string("error_") + row.name);
        write_bytes(path, row.bytes);
        // The statement runs in a forked child, whose exit status and standard error are checked
        // here. A CreateData that returned normally would fail the test.
        EXPECT_EXIT(
            {
                sequence_store store{};
                int64_t counts[4] = {};
                int64_t trinucleotides[64] = {};
                CreateData(path.c_str(), &store, counts, trinucleotides);
            },
            ::testing::ExitedWithCode(1), row.pattern)
            << row.name;
    }
}

// The expected numbers are the Linux values for a missing file, 2, and for a directory, 21. The
// message has a blank before its line end, and the pattern includes it.
TEST(fasta_reader_death, unopenable_paths_report_errno)
{
    const std::string missing = scratch_path("no_such_file");
    const std::string directory = scratch_path("a_directory");
    mkdir(directory.c_str(), 0700);
    const std::string patterns[][2] = {
        {missing, "^\\* Error : unable to open \"[^\"]*no_such_file\": errno = 2 \n$"},
        {directory, "^\\* Error : unable to open \"[^\"]*a_directory\": errno = 21 \n$"},
    };
    for (const auto &row : patterns) {
        EXPECT_EXIT(
            {
                sequence_store store{};
                int64_t counts[4] = {};
                int64_t trinucleotides[64] = {};
                CreateData(row[0].c_str(), &store, counts, trinucleotides);
            },
            ::testing::ExitedWithCode(1), row[1]);
    }
}

TEST(fasta_reader_death, truncated_gzip_through_a_pipe_is_an_error)
{
    // Read through /dev/fd/N as process substitution does; the bytes fit in
    // the pipe buffer, so no writer thread is needed.
    const std::string compressed = gzip_bytes(">x\nACGTACGT\n");
    // Drops only the last byte of the trailer, so all letters can be unpacked and the error must
    // come from the incomplete end.
    const std::string cut = compressed.substr(0, compressed.size() - 1);
    // The pipe is made inside the child, and its write end is closed before the read, since an
    // open one would keep the reader waiting for more data. A failed set-up exits with 2, which
    // cannot pass for the expected 1.
    EXPECT_EXIT(
        {
            int ends[2];
            if (pipe(ends) != 0 ||
                write(ends[1], cut.data(), cut.size()) != static_cast<ssize_t>(cut.size()))
                std::exit(2);
            close(ends[1]);
            const std::string path = "/dev/fd/" + std::to_string(ends[0]);
            sequence_store store{};
            int64_t counts[4] = {};
            int64_t trinucleotides[64] = {};
            CreateData(path.c_str(), &store, counts, trinucleotides);
        },
        ::testing::ExitedWithCode(1),
        "^\\* Error : file \"/dev/fd/[0-9]+\" : truncated compressed data\n$");
}

// With an exit handler that returns control to the caller (as the fuzz harness
// installs), a failed read leaves the caller's store and counters untouched and
// nothing allocated behind: the leak checker of the sanitizer build sees every
// block the reader made.
std::jmp_buf g_exit_jump;
// Holds -1 until the handler runs, which tells a normal return from an exit with any status.
int g_exit_status = -1;

// Control does not come back from here: it continues at the setjmp in read_with_returning_exit,
// whose frame must still be active.
void jump_back(int status)
{
    g_exit_status = status;
    std::longjmp(g_exit_jump, 1);
}

// Runs CreateData with the jumping handler; returns the exit status, or -1
// when the read returned normally.
int read_with_returning_exit(const char *path,
                             sequence_store *store,
                             int64_t *counts,
                             int64_t *trinucleotides)
{
    g_exit_status = -1;
    // Set before setjmp and not changed afterwards, so its value is still defined after the jump.
    const exit_handler saved = gp_exit_handler;
    gp_exit_handler = jump_back;
    // setjmp returns 0 on the direct pass and 1 after the jump, so a failed read is not started
    // again. Both ways lead to the line that restores the handler.
    if (setjmp(g_exit_jump) == 0) CreateData(path, store, counts, trinucleotides);
    gp_exit_handler = saved;
    return g_exit_status;
}

TEST(fasta_reader, failed_reads_leave_the_store_and_counters_untouched)
{
    const std::string compressed = gzip_bytes(">x\nACGTACGT\n");
    // Four failures from different stages: a misplaced header mark, text without letters, a cut
    // gzip trailer and bytes after the last member.
    const std::string inputs[] = {
        ">x\nAC\n GT>\n",
        ">a\n>b\n",
        compressed.substr(0, compressed.size() - 3),
        compressed + "x",
    };
    int index = 0;
    for (const std::string &bytes : inputs) {
        const std::string path = scratch_path("rollback");
        write_bytes(path, bytes);
        sequence_store store{};
        int64_t counts[4] = {};
        int64_t trinucleotides[64] = {};
        ::testing::internal::CaptureStderr();
        const int status = read_with_returning_exit(path.c_str(), &store, counts, trinucleotides);
        const std::string messages = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1) << index;
        // Searching backwards from position 0 can match only at the start, so the error must be
        // the first thing printed.
        EXPECT_EQ(messages.rfind("* Error : ", 0), 0u) << index << ": " << messages;
        // The store was zeroed before the call, so null pointers and zero counts mean that the
        // failed read handed nothing over, not even counts of letters it had already seen.
        EXPECT_EQ(store.data, nullptr) << index;
        EXPECT_EQ(store.chunkname, nullptr) << index;
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(counts[x], 0) << index;
        index++;
    }
}

} // namespace
