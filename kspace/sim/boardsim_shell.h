// The command language of boardsim (see README.md, or "help").
#ifndef BOARDSIM_SHELL_H
#define BOARDSIM_SHELL_H

#include <istream>

struct BoardsimShell;

// A session; sandbox refuses the commands that open files or run
// unbounded work (load, unload, model, card, tick, include).
BoardsimShell *boardsim_new(bool sandbox);
// A variable (-D NAME=VALUE); 0, or -1 with the reason printed.
int boardsim_define(BoardsimShell *sh, const char *name, const char *value);
// Runs every line of in; name and dir are the file's for messages and
// includes.
void boardsim_run(BoardsimShell *sh, std::istream &in, const char *name, const char *dir);
// Runs a scenario file; -1 when it cannot be opened (the error printed).
int boardsim_run_file(BoardsimShell *sh, const char *path);
// Settles the session: 0 when every command and expectation passed and
// no violation went unexpected, else 1.
int boardsim_finish(BoardsimShell *sh);
void boardsim_free(BoardsimShell *sh);

#endif
