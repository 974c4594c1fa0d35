// Shared steps of the commands: reading handle arguments and finding the
// configuration and instances they name.
#ifndef ZARN_TCF_COMMAND_ARGS_H
#define ZARN_TCF_COMMAND_ARGS_H

#include "arg_readers.h"
#include "service.h"

#define CONFIG_HANDLE_SIZE 64

// A string argument and its 0 byte; false (after answering the request
// with the reader's code) on failure.
bool cmd_read_string(zarn_request *req, InputStream *inp, char *buf, size_t size);
// Parses an "AC" handle; false after answering 0x20001 "Incorrectly
// formatted Config handle".
bool cmd_parse_config(zarn_request *req, const char *text, unsigned long *addr);
// Parses an "EP" handle; false after answering 0x20001 with message.
bool cmd_parse_inst(zarn_request *req, const char *text, unsigned long *addr, const char *message);
// The text of a configuration handle that names none.
extern const char cmd_config_not_found[];
// Takes the global lock and finds the configuration. Commands that change
// a configuration reach only those made over this service (an owner node):
// a configuration a script made is not theirs to delete or run. On a miss
// answers 0x20016 with message, releases the lock and gives NULL.
zarn_instrument *cmd_lock_config(zarn_request *req, unsigned long addr, const char *message, bool changes);
// With the lock held: reads the settings array of spec's workarea (typed in
// ns) and the 0 byte after it, the whole argument before anything is done
// with it. On failure answers the request, releases the lock and gives
// false; on success the caller frees v with settings_release.
bool cmd_read_settings_locked(zarn_request *req, InputStream *inp, const zarn_ep_spec *spec, zarn_namespace *ns,
                              bool settings_only, config_settings *v);
// Answers with the lock held (so the error chain is appended), then
// releases it.
void cmd_fail_locked(zarn_request *req, int code, const char *message);
// Releases the lock and sends the result written so far.
void cmd_done_locked(zarn_request *req, bool result);

#endif
