// The built library as the loader meets it: an ELF shared object of this build's width that
// exports exactly the three loader entry points, needs nothing but the C library, binds its own
// symbols to itself and stays loaded once loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "latency_layer.hpp"
#include "support/datagrams.hpp"
#include "support/in_child.hpp"

namespace {

using namespace layertest;

// Checks the library from outside and from inside. Two tests parse the file on disk into one set
// of facts and compare those with fixed expectations; the third loads it in a child process, which
// sends its findings back as text. Parsing first reads the ELF class, then lets one template walk
// the section headers with structures of that width. A file that cannot be read leaves the facts
// at their zero and empty defaults, so the expectations fail rather than the parser.
const bool kI386 = std::string(VZ_LAYER_ARCH) == "i386";

struct ElfFacts {
    unsigned char elf_class = 0;
    unsigned machine = 0;
    unsigned file_type = 0;
    std::set<std::string> exported;            // defined global symbols of the dynamic table
    std::set<std::string> exported_functions;  // those of them that are functions
    std::vector<std::string> needed;
    bool symbolic = false;
    bool nodelete = false;
};

template <class T>
T read_at(const std::vector<char>& file, std::size_t offset) {
    // Copied with memcpy because an offset in the file need not be aligned for T. When the value
    // would end beyond the last byte it stays zeroed, so a truncated header reads as one with no
    // sections.
    T value{};
    if (offset + sizeof value <= file.size()) std::memcpy(&value, file.data() + offset, sizeof value);
    return value;
}

// The length is bounded by the bytes left in the file, so a name without its terminator ends at
// the end of the file. An offset at or past the end gives an empty name.
std::string string_at(const std::vector<char>& file, std::size_t offset) {
    if (offset >= file.size()) return {};
    return std::string(file.data() + offset, strnlen(file.data() + offset, file.size() - offset));
}

template <class Ehdr, class Shdr, class Sym, class Dyn>
void read_dynamic_facts(const std::vector<char>& file, ElfFacts& facts) {
    auto header = read_at<Ehdr>(file, 0);
    facts.machine = header.e_machine;
    facts.file_type = header.e_type;
    std::vector<Shdr> sections;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        // The stride is the entry size the header declares, not sizeof(Shdr), and the product is
        // computed in size_t.
        sections.push_back(read_at<Shdr>(file, header.e_shoff + std::size_t{i} * header.e_shentsize));
    }
    for (const Shdr& section : sections) {
        // For the two section types handled below, sh_link is the index of the string table their
        // names live in. An index outside the table is skipped before it is used.
        if (section.sh_link >= sections.size()) continue;
        const Shdr& strings = sections[section.sh_link];
        if (section.sh_type == SHT_DYNSYM) {
            // A partial entry at the end is left out: with 24-byte symbols and a size of 50,
            // offsets 0 and 24 are read, and 48 is not because 48 + 24 exceeds 50.
            for (std::size_t offset = 0; offset + sizeof(Sym) <= section.sh_size; offset += sizeof(Sym)) {
                auto symbol = read_at<Sym>(file, section.sh_offset + offset);
                // The high four bits of st_info hold the binding and the low four the type: 0x12
                // is binding 1 (global) and type 2 (function).
                unsigned char binding = symbol.st_info >> 4;
                bool global = binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE;
                // Undefined symbols are imports. Without this check, functions used from the C
                // library would count as exports.
                if (!global || symbol.st_shndx == SHN_UNDEF) continue;
                std::string name = string_at(file, strings.sh_offset + symbol.st_name);
                facts.exported.insert(name);
                if ((symbol.st_info & 0xf) == STT_FUNC) facts.exported_functions.insert(name);
            }
        } else if (section.sh_type == SHT_DYNAMIC) {
            // The walk runs to the end of the section rather than to the terminating null entry,
            // which matches none of the tags tested.
            for (std::size_t offset = 0; offset + sizeof(Dyn) <= section.sh_size; offset += sizeof(Dyn)) {
                auto entry = read_at<Dyn>(file, section.sh_offset + offset);
                if (entry.d_tag == DT_NEEDED) facts.needed.push_back(string_at(file, strings.sh_offset + entry.d_un.d_val));
                if (entry.d_tag == DT_SYMBOLIC) facts.symbolic = true;
                // Symbolic binding can be recorded as a tag of its own or as a bit in DT_FLAGS;
                // either one is enough.
                if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_SYMBOLIC) != 0) facts.symbolic = true;
                if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NODELETE) != 0) facts.nodelete = true;
            }
        }
    }
}

ElfFacts read_elf_facts(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ElfFacts facts;
    // The size is tested first, so that comparing the magic bytes and reading the class byte stay
    // within the buffer.
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return facts;
    facts.elf_class = static_cast<unsigned char>(file[EI_CLASS]);
    if (facts.elf_class == ELFCLASS32) read_dynamic_facts<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, Elf32_Dyn>(file, facts);
    if (facts.elf_class == ELFCLASS64) read_dynamic_facts<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, Elf64_Dyn>(file, facts);
    return facts;
}

TEST(LayerDeliverable, IsASharedObjectOfItsWidthExportingOnlyTheLoaderEntryPoints) {
    ElfFacts facts = read_elf_facts(VZ_LAYER_LIBRARY);
    EXPECT_EQ(facts.elf_class, kI386 ? ELFCLASS32 : ELFCLASS64);
    EXPECT_EQ(facts.machine, kI386 ? unsigned{EM_386} : unsigned{EM_X86_64});
    EXPECT_EQ(facts.file_type, unsigned{ET_DYN});
    const std::set<std::string> entry_points = {"vkNegotiateLoaderLayerInterfaceVersion", "vkGetInstanceProcAddr",
                                                "vkGetDeviceProcAddr"};
    EXPECT_EQ(facts.exported, entry_points);
    // The two sets catch different mistakes: an extra exported variable fails the first
    // comparison, an entry point that is not a function fails this one.
    EXPECT_EQ(facts.exported_functions, entry_points);
    EXPECT_TRUE(facts.symbolic);
    EXPECT_TRUE(facts.nodelete);
}

TEST(LayerDeliverable, NeedsNothingButTheCLibrary) {
    // The C library, and what a shared object of this width inevitably asks of it (the dynamic
    // linker for thread-local storage, the maths part of the C library).
    const std::set<std::string> allowed = {"libc.so.6", "libm.so.6",
                                           kI386 ? "ld-linux.so.2" : "ld-linux-x86-64.so.2"};
    ElfFacts facts = read_elf_facts(VZ_LAYER_LIBRARY);
    // Checked on its own because the loop below passes on an empty list, which is also what a
    // failed parse gives.
    EXPECT_NE(std::find(facts.needed.begin(), facts.needed.end(), "libc.so.6"), facts.needed.end());
    for (const auto& library : facts.needed) EXPECT_TRUE(allowed.count(library) > 0) << library << " is needed";
}

// In a child: libvulkan's own vkGetInstanceProcAddr is loaded into the global scope first, as in
// a game linked against it; the layer must still hand out its own. Loaded, closed and loaded
// again, the library is one and the same, and it announced itself once.
TEST(LayerDeliverable, BindsItsOwnSymbolsAndStaysLoaded) {
    // Empties the receiver, so that the drain after the child has run is not mixed with earlier
    // datagrams.
    process_receiver().drain();
    std::string outcome = vztest::run_in_child({{{"DIZIZORED", "1"}}, {}}, [] {
        std::string text;
        void* vulkan = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_GLOBAL);
        if (vulkan == nullptr) return std::string("no libvulkan: ") + ::dlerror();
        void* layer = ::dlopen(VZ_LAYER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (layer == nullptr) return std::string("layer did not load: ") + ::dlerror();
        auto own = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(layer, "vkGetInstanceProcAddr"));
        auto theirs = reinterpret_cast<PFN_vkVoidFunction>(::dlsym(vulkan, "vkGetInstanceProcAddr"));
        PFN_vkVoidFunction handed_out = own(VK_NULL_HANDLE, "vkGetInstanceProcAddr");
        // Had the layer's reference to its own function been resolved through the global scope,
        // the pointer handed out would be libvulkan's and the outcome "diverted;".
        text += handed_out == reinterpret_cast<PFN_vkVoidFunction>(own) && handed_out != theirs ? "own;" : "diverted;";
        ::dlclose(layer);
        void* again = ::dlopen(VZ_LAYER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        // An equal address alone could also come from a new mapping at the same place; the
        // parent's count of announcements covers that case.
        text += again != nullptr && ::dlsym(again, "vkGetInstanceProcAddr") == reinterpret_cast<void*>(own)
                    ? "same;"
                    : "reloaded;";
        text += std::to_string(::getpid());
        return text;
    });
    // Splits at the last semicolon: "own;same;4321" gives "own;same;" and the child's pid "4321".
    // A load error without a semicolon fails here and is printed.
    auto separator = outcome.rfind(';');
    ASSERT_NE(separator, std::string::npos) << outcome;
    EXPECT_EQ(outcome.substr(0, separator + 1), "own;same;");
    std::string pid = outcome.substr(separator + 1);
    std::size_t loaded = 0;
    for (const auto& datagram : process_receiver().drain()) {
        auto message = parse_message(datagram);
        // Filtering by pid keeps announcements of other processes out of the count. A message
        // lacking either field falls back to a default that does not match.
        if (std::to_string(message.value("pid", 0)) == pid && message.value("event", "") == "layer-loaded") ++loaded;
    }
    EXPECT_EQ(loaded, 1u);
}

}  // namespace
