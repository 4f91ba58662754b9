// The ELF reader: an executable's header, segments and function symbols, read
// from its file with every offset checked against the file's size.
#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace spin {

struct Symbol {
    std::uint64_t address = 0, size = 0;
};

// A section as its header names it.
struct Section {
    std::string name;
    std::uint32_t type = 0;
    std::uint64_t flags = 0, size = 0;
};

// A symbol defined in the file (not undefined, not a file's or a section's
// own), as its symbol table has it.
struct Defined {
    std::string name;
    unsigned type = 0, binding = 0;
    std::uint64_t size = 0;
};

class ElfFile {
public:
    // Nothing if the file is not a well-formed 64-bit ELF file.
    static std::optional<ElfFile> read(const std::string& path);

    const Elf64_Ehdr& header() const { return header_; }
    const std::vector<Elf64_Phdr>& segments() const { return segments_; }
    // The bytes at [offset, offset + size), or nothing where they are not all
    // in the file.
    std::optional<std::string> bytes(std::uint64_t offset, std::uint64_t size) const;
    // Where a function was linked, from the symbol table; nothing if there is
    // no such symbol (stripped), or if the executable is position-independent
    // and so moved by the kernel to an address unknown here.
    std::optional<Symbol> function(const std::string& name) const;
    std::vector<Section> sections() const;
    std::vector<Defined> defined() const;

private:
    bool fits(std::uint64_t at, std::uint64_t n) const { return at <= image_.size() && n <= image_.size() - at; }
    // The string at `at` of the string table in section `table`; "" where
    // it lies outside the file.
    std::string string_at(std::uint32_t table, std::uint64_t at) const;

    std::string image_;
    Elf64_Ehdr header_{};
    std::vector<Elf64_Phdr> segments_;
    std::vector<Elf64_Shdr> sections_;
};

std::optional<Symbol> find_symbol(const std::string& path, const std::string& name);

} // namespace spin
