/*
 * Passes the command line to rasterizer_main and exits with its result.
 */
#include "rasterizer.h"

int main(int argc, char *argv[])
{
    return rasterizer_main(argc, argv);
}
