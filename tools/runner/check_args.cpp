// Checks the runner's command line without building or booting anything: scripts/run.sh runs it
// before the build. Exit 0 and one line per thing the run needs from the host ("snapshot": cairo),
// 2 with the reason on a bad command line.
#include <cstdio>

#include "runner_args.h"

int main(int argc, char **argv)
{
    runner::Args args;
    std::string error;
    if (!runner::ParseArgs(argc, argv, &args, &error) || (!args.help && !runner::CheckOutputs(args, &error))) {
        std::fprintf(stderr, "error: %s (--help lists the options)\n", error.c_str());
        return 2;
    }
    if (!args.snapshot.empty()) std::puts("snapshot");
    return 0;
}
