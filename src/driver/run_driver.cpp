#include "driver/run_driver.h"

#include "driver/command_line.h"
#include "driver/params.h"
#include "seed/seed.h"

feature *gp_features[FEATURE_RECORDS];
int64_t gv_elapsed_seconds = 0;

int run_dorv(int argc, char **argv)
{
    InstallDefaultSeeds();
    AllocateScoreTable();
    build_score_table();
    parse_command_line(argc, argv);
    return 0;
}

void *strand_worker(void *)
{
    return nullptr;
}
