#include <malloc.h>

#include "cli.h"

int main(int argc, char** argv) {
    // Before any thread exists, so that none of them takes SIGINT or SIGTERM.
    orvo::cmd::BlockSignals();
    // Handler threads take turns with large request bodies: with an arena
    // per thread, each kept what its turn freed (50 parallel 1 MiB bodies
    // left hundreds of MB behind), and buffers of a body's size, once freed,
    // were kept for reuse instead of being unmapped.
    mallopt(M_ARENA_MAX, 4);
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    return orvo::cmd::Main(argc, argv);
}
