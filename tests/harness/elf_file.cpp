/*
 * Loads a whole ELF file into memory and answers questions about its sections and symbols from
 * that copy. ElfFile::read checks the header and both header tables once; the offsets inside each
 * section are checked when a lookup uses them, so a damaged section costs its own answers and not
 * the rest. Names go through the string table that a symbol table or the file header links to.
 */
#include "elf_file.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace spin {

std::optional<ElfFile> ElfFile::read(const std::string& path)
{
    ElfFile f;
    std::ifstream in(path, std::ios::binary);
    f.image_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that could not be opened leaves the image empty, and so ends here too.
    if (!f.fits(0, sizeof f.header_))
        return std::nullopt;
    std::memcpy(&f.header_, f.image_.data(), sizeof f.header_);
    const Elf64_Ehdr& eh = f.header_;
    // An entry size counts only where there are entries. The counts are 16-bit, so count times
    // entry size cannot overflow 64 bits.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        (eh.e_phnum && eh.e_phentsize != sizeof(Elf64_Phdr)) || (eh.e_shnum && eh.e_shentsize != sizeof(Elf64_Shdr)) ||
        !f.fits(eh.e_phoff, std::uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr)) ||
        !f.fits(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr)))
        return std::nullopt;
    f.segments_.resize(eh.e_phnum);
    // Copied out, not pointed at: an offset from the file need not be aligned for these
    // structures.
    std::memcpy(f.segments_.data(), f.image_.data() + eh.e_phoff, eh.e_phnum * sizeof(Elf64_Phdr));
    f.sections_.resize(eh.e_shnum);
    std::memcpy(f.sections_.data(), f.image_.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    return f;
}

std::optional<std::string> ElfFile::bytes(std::uint64_t offset, std::uint64_t size) const
{
    // Must come before substr, which would throw for an offset past the end and quietly shorten a
    // size that runs over it.
    if (!fits(offset, size))
        return std::nullopt;
    return image_.substr(offset, size);
}

std::optional<Symbol> ElfFile::function(const std::string& name) const
{
    if (header_.e_type != ET_EXEC)
        return std::nullopt;
    for (const Elf64_Shdr& symtab : sections_) {
        if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= sections_.size() ||
            !fits(symtab.sh_offset, symtab.sh_size))
            continue;
        const Elf64_Shdr& strtab = sections_[symtab.sh_link];
        if (!fits(strtab.sh_offset, strtab.sh_size))
            continue;
        // A partial entry at the end is left out: with 24-byte entries, a size of 50 gives those
        // at 0 and 24.
        for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= symtab.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym{};
            std::memcpy(&sym, image_.data() + symtab.sh_offset + at, sizeof sym);
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_name >= strtab.sh_size)
                continue;
            const char* sym_name = image_.data() + strtab.sh_offset + sym.st_name;
            // The whole name has to match, so "run" does not find "run_all". The first match in
            // file order wins, whatever its binding.
            if (strnlen(sym_name, strtab.sh_size - sym.st_name) == name.size() && name == sym_name)
                return Symbol{sym.st_value, sym.st_size};
        }
    }
    return std::nullopt;
}

std::string ElfFile::string_at(std::uint32_t table, std::uint64_t at) const
{
    if (table >= sections_.size() || !fits(sections_[table].sh_offset, sections_[table].sh_size) ||
        at >= sections_[table].sh_size)
        return "";
    const char* s = image_.data() + sections_[table].sh_offset + at;
    // Ends at the terminator or at the table's end, whichever comes first.
    return std::string(s, strnlen(s, sections_[table].sh_size - at));
}

std::vector<Section> ElfFile::sections() const
{
    std::vector<Section> out;
    for (const Elf64_Shdr& sh : sections_)
        out.push_back({string_at(header_.e_shstrndx, sh.sh_name), sh.sh_type, sh.sh_flags, sh.sh_size});
    return out;
}

std::vector<Defined> ElfFile::defined() const
{
    std::vector<Defined> out;
    for (const Elf64_Shdr& symtab : sections_) {
        // Unlike function(), this does not require a valid string table: without one, symbols are
        // still listed, with empty names.
        if (symtab.sh_type != SHT_SYMTAB || !fits(symtab.sh_offset, symtab.sh_size))
            continue;
        for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= symtab.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym{};
            std::memcpy(&sym, image_.data() + symtab.sh_offset + at, sizeof sym);
            const unsigned type = ELF64_ST_TYPE(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || type == STT_FILE || type == STT_SECTION)
                continue;
            out.push_back({string_at(symtab.sh_link, sym.st_name),
                           type,
                           static_cast<unsigned>(ELF64_ST_BIND(sym.st_info)),
                           sym.st_size});
        }
    }
    return out;
}

// Reads the file anew at each call. An unreadable file and an absent symbol both give nothing.
std::optional<Symbol> find_symbol(const std::string& path, const std::string& name)
{
    const auto f = ElfFile::read(path);
    return f ? f->function(name) : std::nullopt;
}

} // namespace spin
