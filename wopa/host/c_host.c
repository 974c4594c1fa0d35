/* A plain C process loading libwopa: it needs no C++ runtime. */
#include <stdio.h>
#include <stdlib.h>

#include "../wopa.h"

__attribute__((noinline)) int c_host_report(int n) {
    int r = data_inconsistency_error("from C %d", n);
    __asm__ volatile("" ::: "memory");
    return r;
}

__attribute__((noinline)) int c_host_main(void) {
    int r = c_host_report(7);
    __asm__ volatile("" ::: "memory");
    return r;
}

int main(void) { return c_host_main() == 0 ? 0 : 1; }
