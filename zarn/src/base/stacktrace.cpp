#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <zarn/zarn_lock.h>

#define STACKTRACE_MAX_FRAMES 50
// The printer itself and the assertion routine.
#define STACKTRACE_SKIP 2

// Splits "module(function+offset) [address]" at the last "(" and "+" seen
// before the first ")" that follows a "+".  Returns 1 with the parts set.
static int split_frame(const char *text, std::string *module, std::string *function,
                       std::string *offset)
{
    const char *open = NULL, *plus = NULL;
    for (const char *p = text; *p; p++) {
        if (*p == '(') {
            open = p;
        } else if (*p == '+') {
            plus = p;
        } else if (*p == ')' && plus) {
            if (!open || open > plus)
                return 0;
            module->assign(text, open);
            function->assign(open + 1, plus);
            offset->assign(plus + 1, p);
            return 1;
        }
    }
    return 0;
}

extern "C" void zarn_stacktrace_print_frame(FILE *file, int number, const char *text)
{
    std::string module, function, offset;
    if (split_frame(text, &module, &function, &offset))
        fprintf(file, "%s#%d: %s+%s (in %s)\n", "", number, function.c_str(), offset.c_str(),
                module.c_str());
    else
        fprintf(file, "%s#%d: %s\n", "", number, text);
}

extern "C" void zarn_print_stacktrace(FILE *file)
{
    void *frames[STACKTRACE_MAX_FRAMES];
    int n = backtrace(frames, STACKTRACE_MAX_FRAMES);
    char **texts = backtrace_symbols(frames, n);
    if (!texts)
        return;
    // Sanitizer runtimes put their own backtrace frame on top; start counting
    // at this function's frame wherever it is.
    int first = 0;
    for (int i = 0; i < n && i < 4; i++) {
        std::string module, function, offset;
        if (split_frame(texts[i], &module, &function, &offset) &&
            function == "zarn_print_stacktrace") {
            first = i;
            break;
        }
    }
    for (int i = first + STACKTRACE_SKIP; i < n; i++) {
        zarn_stacktrace_print_frame(file, i - first - STACKTRACE_SKIP, texts[i]);
        std::string module, function, offset;
        if (split_frame(texts[i], &module, &function, &offset) && function == "main")
            break;
    }
    free(texts);
}
