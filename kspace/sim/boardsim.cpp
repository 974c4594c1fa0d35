// boardsim: loads kernel modules on one simulated card and drives them
// with a small command language (see README.md).
#include "boardsim_shell.h"

#include <stdio.h>
#include <stdlib.h>

#include <ksim/sim.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char **argv)
{
    sim_violation_capture(1);
    if (getenv("BOARDSIM_ECHO"))
        sim_printk_echo(1);
    BoardsimShell *sh = nullptr;
    int failed = 0;
    bool any = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-e" && i + 1 < argc) {
            std::istringstream in(argv[++i]);
            failed |= boardsim_run(in, "-e", false, &sh);
            any = true;
        } else if (a == "-f" && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            if (!in) {
                fprintf(stderr, "boardsim: cannot open %s\n", argv[i]);
                return 2;
            }
            failed |= boardsim_run(in, argv[i], false, &sh);
            any = true;
        } else {
            fprintf(stderr, "usage: boardsim [-e commands] [-f script]... (commands on stdin otherwise)\n");
            return 2;
        }
    }
    if (!any)
        failed |= boardsim_run(std::cin, "stdin", false, &sh);
    boardsim_free(sh);
    for (size_t i = 0; i < sim_violation_count(); i++)
        fprintf(stderr, "boardsim: violation: %s\n", sim_violation_text(i));
    return failed || sim_violation_count() ? 1 : 0;
}
