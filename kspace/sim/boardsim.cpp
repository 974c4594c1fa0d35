// boardsim: loads kernel modules on one simulated card and drives them
// with a small command language (see README.md, or "help").
#include "boardsim_shell.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ksim/sim.h>

#include <iostream>
#include <sstream>
#include <string>

static int usage()
{
    fprintf(stderr, "usage: boardsim [-D NAME=VALUE]... [-e commands | -f scenario | scenario]...\n"
                    "       (commands on standard input when none is given; boardsim -e help lists them)\n");
    return 2;
}

int main(int argc, char **argv)
{
    sim_violation_capture(1);
    if (getenv("BOARDSIM_ECHO"))
        sim_printk_echo(1);
    BoardsimShell *sh = boardsim_new(false);
    bool any = false;
    int rc = 0;
    for (int i = 1; i < argc && rc == 0; i++) {
        std::string a = argv[i];
        if (a == "-D" && i + 1 < argc) {
            std::string d = argv[++i];
            size_t eq = d.find('=');
            if (eq == std::string::npos || boardsim_define(sh, d.substr(0, eq).c_str(), d.c_str() + eq + 1))
                rc = usage();
        } else if (a == "-e" && i + 1 < argc) {
            std::istringstream in(argv[++i]);
            boardsim_run(sh, in, "-e", ".");
            any = true;
        } else if (a == "-f" && i + 1 < argc) {
            if (boardsim_run_file(sh, argv[++i]))
                rc = 2;
            any = true;
        } else if (a.empty() || a[0] == '-') {
            rc = usage();
        } else {
            if (boardsim_run_file(sh, argv[i]))
                rc = 2;
            any = true;
        }
    }
    if (rc == 0 && !any)
        boardsim_run(sh, std::cin, "stdin", ".");
    int fin = boardsim_finish(sh);
    boardsim_free(sh);
    return rc ? rc : fin;
}
