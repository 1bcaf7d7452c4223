// Which function of which library a code address lies in: the dynamic
// symbol that covers it, else the library's own symbol table read from its
// file, else the library and the offset.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace vetter {

class CodePlaces {
public:
    // "run_malloc (run_faults.so)", "libfoo.so+0x1a2b", or empty when the
    // address lies in no loaded object. Each address is looked up once.
    const std::string& name(const void* address);

    // The first of the return addresses (innermost first) that lies in the
    // object loaded at `base`, named; else the first outside the object
    // loaded at `skip`; else empty.
    std::string nearest(std::span<void* const> frames, const void* base, const void* skip);

private:
    struct Function {
        uint64_t start;  // relative to the object's load base
        uint64_t size;
        std::string name;
    };
    const std::vector<Function>& file_functions(const std::string& path);

    std::map<const void*, std::string> names_;
    std::map<std::string, std::vector<Function>> files_;
};

// The load address of the object that holds an address, or null.
const void* object_base(const void* address);

}  // namespace vetter
