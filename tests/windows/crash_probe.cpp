// Crashes on purpose. A test expects it to fail: should the Wine prefix let a
// crashed program end with exit code 0, every crashing test would pass unseen.
#include <csignal>
#include <cstdio>

int main() {
    std::fputs("crashing on purpose\n", stderr);
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    std::raise(SIGSEGV);
    return 0;
}
