#include <unistd.h>

#include <cstdlib>

#include "cli/cli.h"

int main(int argc, char** argv) {
    // The OpenMP runtime reads its wait policy once, when it is loaded, and by default its idle
    // workers spin. On a machine whose cores are busy with other work, spinning workers take the
    // processors from the ones that still have work, and a run slows down several times over;
    // sleeping costs a few microseconds per wait when the machine is idle. So, unless the user
    // chose a policy, the program starts itself again with sleeping waiters. Should that fail,
    // it simply runs with the runtime's default.
    if (std::getenv("OMP_WAIT_POLICY") == nullptr && setenv("OMP_WAIT_POLICY", "passive", 1) == 0)
        execv("/proc/self/exe", argv);
    return dorvik_main(argc, argv);
}
