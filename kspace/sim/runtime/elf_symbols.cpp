// The dynamic symbols of a module object, read from its file: the names it
// offers other objects and the names it needs from them. The loader uses
// them to learn which loaded modules a new one links against, and to catch
// module symbols that are visible without an export.
#include "internal.h"

#include <elf.h>
#include <stdio.h>
#include <string.h>

#include <vector>

namespace ksim {

static bool read_file(const char *path, std::vector<unsigned char> *out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    bool ok = fseek(f, 0, SEEK_END) == 0;
    long n = ok ? ftell(f) : -1;
    // a module object of more than 256 MB is not one
    ok = ok && n > 0 && n < (256L << 20) && fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out->resize((size_t)n);
        ok = fread(out->data(), 1, (size_t)n, f) == (size_t)n;
    }
    fclose(f);
    return ok;
}

bool read_dynamic_symbols(const char *path, ElfSymbols *out)
{
    std::vector<unsigned char> img;
    if (!read_file(path, &img) || img.size() < sizeof(Elf64_Ehdr))
        return false;
    Elf64_Ehdr eh;
    memcpy(&eh, img.data(), sizeof eh);
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr))
        return false;
    auto fits = [&](uint64_t off, uint64_t len) { return off <= img.size() && len <= img.size() - off; };
    if (!fits(eh.e_shoff, (uint64_t)eh.e_shnum * sizeof(Elf64_Shdr)))
        return false;
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    if (eh.e_shnum)
        memcpy(sh.data(), img.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr &s : sh) {
        if (s.sh_type != SHT_DYNSYM || s.sh_entsize != sizeof(Elf64_Sym) || s.sh_link >= sh.size())
            continue;
        const Elf64_Shdr &str = sh[s.sh_link];
        if (!fits(s.sh_offset, s.sh_size) || !fits(str.sh_offset, str.sh_size))
            return false;
        const char *strtab = (const char *)img.data() + str.sh_offset;
        size_t n = s.sh_size / sizeof(Elf64_Sym);
        for (size_t i = 1; i < n; i++) {
            Elf64_Sym sym;
            memcpy(&sym, img.data() + s.sh_offset + i * sizeof sym, sizeof sym);
            unsigned bind = ELF64_ST_BIND(sym.st_info);
            if ((bind != STB_GLOBAL && bind != STB_WEAK) || sym.st_name >= str.sh_size)
                continue;
            std::string name(strtab + sym.st_name, strnlen(strtab + sym.st_name, str.sh_size - sym.st_name));
            if (sym.st_shndx == SHN_UNDEF)
                out->undefined.push_back(name);
            else if (ELF64_ST_VISIBILITY(sym.st_other) == STV_DEFAULT ||
                     ELF64_ST_VISIBILITY(sym.st_other) == STV_PROTECTED)
                out->defined.push_back(name);
        }
        return true;
    }
    return true; // an object without dynamic symbols offers and needs nothing
}

} // namespace ksim
