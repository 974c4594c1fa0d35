// Replays a fuzz target's corpus (files or folders named on the command
// line) outside the fuzz tree, so every target builds and its saved inputs
// keep passing on both ABIs.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

static int replay_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return -1;
    }
    std::vector<uint8_t> buf;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        buf.insert(buf.end(), chunk, chunk + n);
    fclose(f);
    // A private copy of exactly the input's size, so ASan sees overreads.
    uint8_t *copy = static_cast<uint8_t *>(malloc(buf.size() ? buf.size() : 1));
    if (!buf.empty())
        memcpy(copy, buf.data(), buf.size());
    LLVMFuzzerTestOneInput(copy, buf.size());
    free(copy);
    return 1;
}

static int replay(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;  // a target without a saved corpus yet
    if (!S_ISDIR(st.st_mode))
        return replay_file(path);
    DIR *d = opendir(path.c_str());
    if (!d)
        return -1;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    }
    closedir(d);
    int count = 0;
    for (const auto &n : names) {
        int r = replay(path + "/" + n);
        if (r < 0)
            return r;
        count += r;
    }
    return count;
}

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(""), 0);
    int total = 1;
    for (int i = 1; i < argc; i++) {
        int r = replay(argv[i]);
        if (r < 0)
            return 1;
        total += r;
    }
    printf("replayed %d inputs\n", total);
    return 0;
}
