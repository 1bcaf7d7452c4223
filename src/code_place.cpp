/*
 * Turns code addresses into readable places by asking the dynamic linker first and reading the
 * library's file only when no dynamic symbol covers the address. A lookup goes from the loaded
 * object to a symbol, then through demangling to the final text. Both the finished names and the
 * parsed symbol tables are kept in maps of the CodePlaces object, so repeated frames cost one map
 * search. Picking a frame out of a stack compares load bases, and the chosen frame is then named
 * the same way.
 */
#include "code_place.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace vetter {

namespace {

template <class T>
bool read_at(const std::vector<char>& file, uint64_t offset, T& out) {
    // Subtracting from the size, not adding to the offset, keeps a huge offset from wrapping
    // around. With 100 bytes and an offset of 96, 4 are left, so an 8-byte read fails.
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

}  // namespace

// The functions of a 64-bit ELF file's symbol table (.symtab, which
// stripped libraries lack), read once per file.
const std::vector<CodePlaces::Function>& CodePlaces::file_functions(const std::string& path) {
    if (auto found = files_.find(path); found != files_.end()) return found->second;
    // The entry exists before the file is parsed, so an unreadable or unsuitable file stays as an
    // empty list and is not opened again.
    std::vector<Function>& functions = files_[path];
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Elf64_Ehdr header{};
    if (!read_at(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr))
        return functions;
    const auto section = [&](uint32_t i, Elf64_Shdr& out) {
        return i < header.e_shnum && read_at(file, header.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr), out);
    };
    for (uint32_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr symtab{};
        Elf64_Shdr strtab{};
        // For a symbol table, sh_link is the section index of the string table that holds its
        // names.
        if (!section(i, symtab) || symtab.sh_type != SHT_SYMTAB || !section(symtab.sh_link, strtab)) continue;
        for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= symtab.sh_size; at += sizeof(Elf64_Sym)) {
            Elf64_Sym sym{};
            if (!read_at(file, symtab.sh_offset + at, sym)) break;
            // A function of size 0 could never pass the range test in name().
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0 || sym.st_name >= strtab.sh_size) continue;
            const uint64_t name_at = strtab.sh_offset + sym.st_name;
            if (name_at >= file.size()) continue;
            const char* name = file.data() + name_at;
            // Bounds the name at the end of the file, should its terminating zero be missing.
            const std::size_t most = file.size() - name_at;
            functions.push_back({sym.st_value, sym.st_size, std::string(name, strnlen(name, most))});
        }
    }
    return functions;
}

namespace {

std::string demangled(const std::string& name) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> plain(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
    // Names that are not mangled, such as those of C functions, make the demangler fail and are
    // returned unchanged.
    return status == 0 && plain ? std::string(plain.get()) : name;
}

const char* file_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

const void* object_base(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

const std::string& CodePlaces::name(const void* address) {
    auto found = names_.find(address);
    if (found != names_.end()) return found->second;
    // Stored empty first, so the early returns below also leave a remembered answer. References
    // into a std::map survive later insertions.
    std::string& name = names_[address];
    if (address == nullptr) return name;
    // A return address may follow the object's last call; the call itself
    // is one byte before it.
    const void* call = static_cast<const char*>(address) - 1;
    Dl_info info{};
    void* entry = nullptr;
    // The symbol entry is requested for its size: a symbol at 0x1000 of size 0x40 does not cover a
    // call at 0x1050, which then goes to the file's table.
    if (dladdr1(call, &info, &entry, RTLD_DL_SYMENT) == 0 || info.dli_fname == nullptr) return name;
    const auto* sym = static_cast<const ElfW(Sym)*>(entry);
    const auto offset =
        static_cast<uint64_t>(static_cast<const char*>(call) - static_cast<const char*>(info.dli_fbase));
    std::string function;
    if (info.dli_sname != nullptr && sym != nullptr && call >= info.dli_saddr &&
        static_cast<uint64_t>(static_cast<const char*>(call) - static_cast<const char*>(info.dli_saddr)) <
            sym->st_size) {
        function = info.dli_sname;
    } else {
        for (const Function& f : file_functions(info.dli_fname)) {
            if (offset >= f.start && offset - f.start < f.size) {
                function = f.name;
                break;
            }
        }
    }
    const char* library = file_name(info.dli_fname);
    if (!function.empty()) {
        name = demangled(function) + " (" + library + ")";
    } else {
        char hex[32];
        std::snprintf(hex, sizeof hex, "+0x%llx", static_cast<unsigned long long>(offset));
        // The offset is that of the call: a return address 0x1a2c past the base prints +0x1a2b.
        name = std::string(library) + hex;
    }
    return name;
}

std::string CodePlaces::nearest(std::span<void* const> frames, const void* base, const void* skip) {
    for (void* const frame : frames) {
        // Without the null test, a null base would match frames that lie in no loaded object.
        if (base != nullptr && object_base(frame) == base) return name(frame);
    }
    for (void* const frame : frames) {
        const void* object = object_base(frame);
        if (object != nullptr && object != skip) return name(frame);
    }
    return {};
}

}  // namespace vetter
