// Linked into the fuzz targets whose single run is cheap next to what
// libFuzzer and ASan add to it by default, so that a brief CI run still
// reaches depth.

// libFuzzer's entropic schedule weighs every feature of every run: with
// the type parser's thousands, that costs several times the run itself.
// A flag given on the command line still wins.  The replay driver of the
// other trees takes every argument for a corpus, so it gets none.
#ifdef ZARN_LIBFUZZER
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static char flag[] = "-entropic=0";
    static char *args[256];
    if (*argc < 1 || *argc > 254)
        return 0;
    args[0] = (*argv)[0];
    args[1] = flag;
    for (int i = 1; i < *argc; i++)
        args[i + 1] = (*argv)[i];
    args[*argc + 1] = nullptr;
    ++*argc;
    *argv = args;
    return 0;
}
#endif

// A freed block is kept from reuse for a while to catch late uses; a
// quarantine of the default 256 MiB makes every run touch new pages.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16"; }
