#pragma once
// Shared fixtures of the alignment tests: letters to codes, a capture of the
// results stream, and alignments built from ungapped blocks.

#include "base/params.h"
#include "hits/feature.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

inline std::vector<uint8_t> encode(const std::string &letters)
{
    std::vector<uint8_t> codes;
    for (char letter : letters)
        codes.push_back(static_cast<uint8_t>(gv_letter_code[static_cast<unsigned char>(letter)]));
    return codes;
}

// Runs body with the results stream pointed at a temporary file and returns
// what was written.
template <typename Body> std::string capture_results(Body body)
{
    FILE *file = std::tmpfile();
    gv_param.output_stream = file;
    body();
    std::fflush(file);
    std::rewind(file);
    std::string text;
    int c;
    while ((c = std::fgetc(file)) != EOF)
        text += static_cast<char>(c);
    std::fclose(file);
    gv_param.output_stream = nullptr;
    return text;
}

struct block {
    int64_t query_start;
    int64_t subject_start;
    int64_t size;
};

// Links heap tuples for the blocks (query start, subject start, size), in order.
inline tuple *make_tuples(const std::vector<block> &blocks)
{
    tuple *first = nullptr;
    tuple **link = &first;
    for (const block &b : blocks) {
        tuple *t = static_cast<tuple *>(std::calloc(1, sizeof(tuple)));
        t->pos = b.subject_start + b.size;
        t->diag = b.subject_start - b.query_start;
        t->size = b.size;
        *link = t;
        link = &t->next;
    }
    return first;
}

// An MA with the given tuples, in order, and score 100.
inline MA make_ma(const std::vector<block> &tuples,
                  int64_t query_begin,
                  int64_t subject_begin,
                  int64_t query_end,
                  int64_t subject_end)
{
    MA alignment{};
    alignment.tuples = make_tuples(tuples);
    alignment.query_begin = query_begin;
    alignment.subject_begin = subject_begin;
    alignment.query_end = query_end;
    alignment.subject_end = subject_end;
    alignment.score = 100;
    return alignment;
}
