#include "align/traceback.h"

// Some bk function words differ from the operation's own name; they are the
// words the program has always printed.
// clang-format off
const piece_messages gv_piece_messages[3][3] = {
    {
        {"display_alignment_SG_Border_noflush",
         "display_alignment_SG_Border_noflush() 1",
         "display_alignment_SG_Border_noflush() 2",
         "display_alignment_SG_Border_noflush() 3"},
        {"display_right_alignment_SG_Border_noflush",
         "display_right_alignment_SG_Border_noflush() 1",
         "display_right_alignment_SG_Border_noflush() 2",
         "display_right_alignment_SG_Border_noflush() 3"},
        {nullptr,
         "display_left_alignment_SG_Border_noflush() 1",
         "display_left_alignment_SG_Border_noflush() 2",
         nullptr},
    },
    {
        {"alignment_SG_PSL_Border",
         "alignment_SG_PSL_Border_noflush() 1",
         "alignment_SG_PSL_Border_noflush() 2",
         "alignment_SG_PSL_Border_noflush() 3"},
        {"right_alignment_SG_PSL_Border_noflush",
         "right_alignment_SG_PSL_Border() 1",
         "right_alignment_SG_PSL_Border() 2",
         "right_alignment_SG_PSL_Border() 3"},
        {nullptr,
         "left_alignment_SG_PSL_Border() 1",
         "left_alignment_SG_PSL_Border() 2",
         nullptr},
    },
    {
        {"alignment_SG_stats_Border_noflush",
         "alignment_SG_stats_Border_noflush() 1",
         "alignment_SG_stats_Border_noflush() 2",
         "alignment_SG_stats_Border_noflush() 3"},
        {"right_alignment_SG_stats_Border",
         "right_alignment_SG_stats_Border() 1",
         "right_alignment_SG_stats_Border() 2",
         "right_alignment_SG_stats_Border() 3"},
        {nullptr,
         "left_alignment_SG_stats_Border() 1",
         "left_alignment_SG_stats_Border() 2",
         nullptr},
    },
};
// clang-format on
