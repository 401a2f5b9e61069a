/*
 * Configures the allocator first, then returns the run's result as exit status.
 */
#include "base/memory.h"
#include "driver/run_driver.h"

int main(int argc, char **argv)
{
    configure_allocator();
    return run_dorv(argc, argv);
}
