#include "cli.h"

int main(int argc, char** argv) {
    // Before any thread exists, so that none of them takes SIGINT or SIGTERM.
    orvo::cmd::BlockSignals();
    return orvo::cmd::Main(argc, argv);
}
