#!/usr/bin/env python3
"""The one table of dorv's options, and what is written from it: the manual page and
the option tables of README.md, so that the two never disagree.

usage: manual.py man FILE          write the manual page (roff) to FILE
       manual.py readme [README]   rewrite the README's option tables between their markers
       manual.py check [README]    exit 1 (naming the table) when they differ from the table here

Add a new option here (and to -h); `make test` fails while -h, the README tables and the
manual page do not list the same options. Cells are Markdown: `code`, and [text](#anchor)
links to README sections (the manual page keeps the text alone).
Standard library only, so any python3 runs it.
"""
import os
import re
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

# The options of the usage text: short form, long form, argument, meaning, default.
DESIGNED = [
    ("-h", "--help", "", "show the usage text (and the long options)", ""),
    ("-v", "--version", "", "show the version", ""),
    ("-d", "--display", "0-5",
     "output format: 0 positions, 1 positions, alignments and statistics, 2 blast-like table, "
     "3 light table, 4 BED, 5 PSL", "1"),
    ("-r", "--reverse", "0-2", "0 forward strand, 1 reverse-complement strand, 2 both", "2"),
    ("-o", "--output", "file", "write the results to this file", "standard output"),
    ("-l", "--lowercase", "", "lower-case letters take no part in seeds (still aligned and shown)",
     "off"),
    ("-s", "--sort", "0-89",
     "sort order: units digit the key (0 score, 1 entropy, 2 mutual information, 3 entropy × "
     "score, 4 position on the first file, 5 on the second, 6 alignment identity, 7 first-file "
     "identity, 8 second-file identity); tens digit the grouping by chunks (see `-h`)", "70"),
    ("-M", "--Matrix", "0-4",
     "scoring preset: [match, transversion, transition], (gap open, gap extend)", "3"),
    ("-C", "--Costs", "list",
     "match[,transversion[,transition[,other]]] scores, or the 16 values of the A, C, G, T "
     "score table", "5,-4,-3,-4"),
    ("-G", "--Gaps", "open,extend", "gap scores", "-16,-4"),
    ("-X", "--Xdrop", "0-100", "X-drop threshold", "25"),
    ("-E", "--Expectation", "real",
     "E-value threshold (the default keeps chance hits; `-E 1e-3` or lower for genomes)", "10"),
    ("-L", "--Lambda", "lambda,K",
     "give the Karlin-Altschul parameters instead of computing them", "computed"),
    ("-e", "--entropy", "0-6",
     "minimal trinucleotide entropy (0 disables the low-complexity filter)", "2.8"),
    ("-O", "--nbO", "count", "at most this many alignments kept and written", "1000000"),
    ("-S", "--nbs", "number", "search only this chunk of the first file (0: every chunk in turn)",
     "0"),
    ("-T", "--Tandems", "bases", "in a self comparison, minimal distance between the two copies",
     "16"),
    ("-p", "--pattern", "seeds",
     "seed patterns separated by commas: `#` match, `@` match or transition, `-` any",
     "`###-#@-##@##,###--#-#--#-###`"),
    ("-c", "--hitcriterion", "1-2", "seed hits needed for a hit", "2"),
    ("-t", "--trim", "real", "trim over-represented seed codes", "0.001"),
    ("-m", "--mutations", "percent", "expected mutation rate", "25"),
    ("-i", "--indels", "percent", "expected indel rate", "8"),
    ("-a", "--alpha", "percent", "statistical tolerance", "5"),
    ("-W", "--Windows", "min,max", "window range of the regrouping of alignments", "64,65536"),
    ("-w", "--window", "real", "window coefficient of the regrouping (`-w 0` disables it)", "16"),
]

# The long options: name, argument, meaning, the README section that tells more.
FORMATS = "[Standard output formats](#standard-output-formats---format---names---bed-side)"
LONG = [
    ("--format", "`paf`, `maf`, `sam`, `blast6`, `blast7`, `bed6`, `psl`",
     "write a standard format instead of `-d`", FORMATS),
    ("--names", "`first-word`, `whole`",
     "how sequence names are written (default: `first-word` with `--format`, `whole` with `-d`)",
     FORMATS),
    ("--bed-side", "`query`, `subject`", "the side of the `bed6` intervals (default: `query`)",
     FORMATS),
    ("--dotplot", "file", "also draw the alignments as an SVG dot plot", "[Dot plot](#dot-plot---dotplot)"),
    ("--dotplot-min-identity", "percent",
     "leave alignments under this identity out of the picture (default: 0)",
     "[Dot plot](#dot-plot---dotplot)"),
    ("--dotplot-min-length", "bases",
     "leave alignments shorter than this out of the picture (default: 0)",
     "[Dot plot](#dot-plot---dotplot)"),
    ("--preset", "`close`, `distant`",
     "named settings for close or distant genomes (explicit options override them)",
     "[Presets](#presets---preset)"),
    ("--threads", "N (0: every core)", "search on N threads, same output",
     "[Every core](#every-core---threads-n)"),
    ("--part", "K/N", "search part K of N and write a partial file (to `-o`)",
     "[Split over many jobs](#a-comparison-split-over-many-jobs---part-kn---gather-dir-workflowsnakefile)"),
    ("--gather", "folder", "merge the part files into the results",
     "[Split over many jobs](#a-comparison-split-over-many-jobs---part-kn---gather-dir-workflowsnakefile)"),
    ("--max-memory", "size (`512M`, `4G`)", "the memory the run may hold",
     "[Memory limits](#memory-limits-and-bounded-set-up---max-memory)"),
    ("--quiet", "", "no progress, stage lines or run report on standard error; "
     "warnings and errors still shown", "[Quiet runs](#quiet-runs---quiet)"),
]

DESIGNED_BEGIN = ("<!-- designed options: written by tools/manual.py from its table "
                  "(edit there, then run tools/manual.py readme) -->")
DESIGNED_END = "<!-- end of designed options -->"
LONG_BEGIN = ("<!-- long options: written by tools/manual.py from its table "
              "(edit there, then run tools/manual.py readme) -->")
LONG_END = "<!-- end of long options -->"


def version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as cmake:
        found = re.search(r"project\(dorv VERSION ([0-9.]+)", cmake.read())
    return found.group(1) if found else "unknown"


# ---------------------------------------------------------------------------------------
# README tables

def table_row(cells):
    return "|" + "|".join(" %s " % cell if cell else " " for cell in cells) + "|"


def designed_markdown():
    lines = ["| option | argument | meaning | default |", "|---|---|---|---|"]
    for short, _, argument, meaning, default in DESIGNED:
        lines.append(table_row(["`%s`" % short, argument, meaning, default]))
    forms = ", ".join("`%s` `%s`" % (short, long_form) for short, long_form, _, _, _ in DESIGNED)
    lines += [""] + textwrap.wrap(
        "Each designed option has a long form of the same meaning, written the designed way "
        "(with a space before its value): %s." % forms, width=96, break_on_hyphens=False)
    return "\n".join(lines)


def long_markdown():
    lines = ["| option | argument | meaning | section |", "|---|---|---|---|"]
    previous = None
    for name, argument, meaning, section in LONG:
        lines.append(table_row(["`%s`" % name, argument, meaning,
                                "same" if section == previous else section]))
        previous = section
    return "\n".join(lines)


def blocks():
    return [(DESIGNED_BEGIN, DESIGNED_END, designed_markdown()),
            (LONG_BEGIN, LONG_END, long_markdown())]


def replace_block(text, begin, end, body):
    """The text with what stands between the two marker lines replaced, or None."""
    start = text.find(begin + "\n")
    stop = text.find("\n" + end, start)
    if start < 0 or stop < 0:
        return None
    return text[:start + len(begin) + 1] + "\n" + body + "\n" + text[stop:]


def readme(path, check):
    with open(path) as handle:
        text = handle.read()
    wanted = text
    for begin, end, body in blocks():
        replaced = replace_block(wanted, begin, end, body)
        if replaced is None:
            sys.exit("%s: no marker lines %r ... %r" % (path, begin, end))
        wanted = replaced
    if check:
        if wanted != text:
            for begin, end, body in blocks():
                if replace_block(text, begin, end, body) != text:
                    print("%s: the table after %r is not the one of tools/manual.py; "
                          "run tools/manual.py readme" % (path, begin.split(":")[0] + " -->"))
            return 1
        return 0
    if wanted != text:
        with open(path, "w") as handle:
            handle.write(wanted)
    return 0


# ---------------------------------------------------------------------------------------
# Manual page

def roff_text(markdown):
    """Markdown cell text as roff running text: code in bold, links as their text."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", markdown)
    text = text.replace("\\", "\\e").replace("-", "\\-").replace("×", "\\(mu")
    text = re.sub(r"`([^`]*)`", r"\\fB\1\\fR", text)
    return text


def roff_line(text):
    """A text line that roff cannot take for a request."""
    return "\\&" + text if text[:1] in (".", "'") else text


def roff_argument(markdown):
    if markdown == "":
        return ""
    if "`" in markdown:  # a list of words to type: as they are, in bold
        return " " + roff_text(markdown)
    return " \\fI" + roff_text(markdown) + "\\fR"


def manual_page():
    out = []
    add = out.append
    add('.TH DORV 1 "" "dorv %s" "User Commands"' % version())
    # Option names are never hyphenated across lines; ragged right.
    add(".nh")
    add(".ad l")
    add(".SH NAME")
    add("dorv \\- find local similarities between DNA sequences")
    add(".SH SYNOPSIS")
    add(".B dorv")
    add("[\\fIoptions\\fR] \\fIfile.mfas\\fR")
    add(".br")
    add(".B dorv")
    add("[\\fIoptions\\fR] \\fIfile1.mfas file2.mfas\\fR")
    add(".SH DESCRIPTION")
    add("\\fBdorv\\fR compares one multi\\-FASTA file with itself, or every record (chunk) of a "
        "first file with every chunk of a second file, on both strands, and writes the local "
        "alignments it finds.")
    add("It indexes each query chunk with spaced seeds, chains the seed hits on nearby "
        "diagonals, extends them with banded X\\-drop alignment and keeps the alignments whose "
        "E\\-value passes the threshold (\\fB\\-E\\fR).")
    add(".PP")
    add("Input files may be plain or gzip\\-compressed (told from their content), regular files "
        "or pipes.")
    add("A file name \\fB\\-\\fR reads standard input, which is read once; it may stand for "
        "one of the two files, not for both.")
    add(".PP")
    add("Results go to standard output, or to the \\fB\\-o\\fR file.")
    add("Progress, warnings, errors and a closing run report go to standard error; with "
        "\\fB\\-\\-quiet\\fR only warnings and errors do.")
    add(".SH OPTIONS")
    add("Each option takes its value as the next argument.")
    for short, long_form, argument, meaning, default in DESIGNED:
        add(".TP")
        add("\\fB%s\\fR, \\fB%s\\fR%s" % (roff_text(short), roff_text(long_form),
                                        roff_argument(argument)))
        text = roff_text(meaning)
        text = text[0].upper() + text[1:] + "."
        if default:
            text += " Default: %s." % roff_text(default)
        add(roff_line(text))
    add(".SH LONG OPTIONS")
    add("They extend the options above; a run without them is the same as before they "
        "existed.")
    add("Each takes its value as the next argument or as \\fB\\-\\-name=\\fR\\fIvalue\\fR; a bad "
        "value stops the run with \\(lq* Error : ...\\(rq and status 1.")
    for name, argument, meaning, _ in LONG:
        add(".TP")
        add("\\fB%s\\fR%s" % (roff_text(name), roff_argument(argument)))
        text = roff_text(meaning)
        add(roff_line(text[0].upper() + text[1:] + "."))
    add(".SH EXIT STATUS")
    add("0 after a complete run, \\fB\\-h\\fR and \\fB\\-v\\fR; 1 after any error.")
    add(".SH EXAMPLES")
    add("Two genomes, alignments with E\\-values under 0.001 as a BLAST\\-like table:")
    add(".PP")
    add(".RS")
    add(".nf")
    add("dorv \\-E 1e\\-3 \\-d 2 a.fa b.fa > hits.tsv")
    add(".fi")
    add(".RE")
    add(".PP")
    add("A compressed query read from a pipe, PAF on standard output, nothing on standard "
        "error but warnings and errors:")
    add(".PP")
    add(".RS")
    add(".nf")
    add("zcat a.fa.gz | dorv \\-\\-quiet \\-\\-format paf \\-\\-threads 0 \\- b.fa > a\\-b.paf")
    add(".fi")
    add(".RE")
    add(".SH SEE ALSO")
    add("The README of the source tree tells more: a section for each long option, the output "
        "formats, and measurements against blastn, LASTZ and minimap2.")
    return "\n".join(out) + "\n"


def main(arguments):
    if len(arguments) >= 1 and arguments[0] == "man" and len(arguments) == 2:
        with open(arguments[1], "w") as handle:
            handle.write(manual_page())
        return 0
    if len(arguments) in (1, 2) and arguments[0] in ("readme", "check"):
        path = arguments[1] if len(arguments) == 2 else os.path.join(SOURCE, "README.md")
        return readme(path, arguments[0] == "check")
    sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
