// The command language of boardsim.
#ifndef BOARDSIM_SHELL_H
#define BOARDSIM_SHELL_H

#include <istream>

struct BoardsimShell;

// Runs every line of in; returns 1 when a command failed. With keep, the
// shell (its loaded hardware models) carries over to the next call.
// sandbox refuses the commands that open files or run unbounded work.
int boardsim_run(std::istream &in, const char *name, bool sandbox, BoardsimShell **keep);
void boardsim_free(BoardsimShell *sh);

#endif
