#include "driver/run_driver.h"

int main(int argc, char **argv)
{
    return run_dorv(argc, argv);
}
