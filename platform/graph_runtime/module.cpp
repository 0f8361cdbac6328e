#include "tvm/runtime/module.h"

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <iterator>

#include "platform/graph_runtime/library_module.h"
#include "tvm/runtime/logging.h"
#include "tvm/runtime/packed_func.h"

namespace tvm::runtime {

PackedFunc Module::GetFunction(const std::string& name, bool /*query_imports*/) const {
    if (!node_) LOG(FATAL) << "GetFunction(\"" << name << "\") on an empty module";
    return node_->GetFunction(name);
}

Module Module::LoadFromFile(const std::string& file_name, const std::string& format) {
    // Without a format the file name's extension decides.
    const size_t dot = file_name.find_last_of("./");
    const bool has_extension = dot != std::string::npos && file_name[dot] == '.';
    const std::string kind = !format.empty() ? format : has_extension ? file_name.substr(dot + 1) : "";
    if (kind != "so") {
        LOG(FATAL) << "cannot load module " << file_name << ": unknown format \"" << kind << "\"";
    }
    return Module(std::make_shared<LibraryModule>(file_name));
}

namespace {

// True when every part of the ELF file that the loader maps lies inside the file. The loader
// maps segments beyond the end of a truncated file, and touching them later raises SIGBUS.
bool elf_is_whole(const std::string& path) {
    // Read in the stream buffer's blocks: a library is megabytes, too many for a character at a time.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    const std::string bytes = std::move(contents).str();
    Elf64_Ehdr header;
    if (bytes.size() < sizeof header) return false;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return false;
    const uint64_t size = bytes.size();
    auto fits = [size](uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; };
    if (header.e_phentsize != sizeof(Elf64_Phdr) ||
        !fits(header.e_phoff, uint64_t{header.e_phnum} * sizeof(Elf64_Phdr))) {
        return false;
    }
    if (header.e_shnum && !fits(header.e_shoff, uint64_t{header.e_shnum} * header.e_shentsize)) return false;
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (!fits(segment.p_offset, segment.p_filesz)) return false;
    }
    return true;
}

}  // namespace

LibraryModule::LibraryModule(const std::string& path) : path_(path) {
    std::ifstream probe(path, std::ios::binary);
    char magic[SELFMAG] = {};
    // Only files that look like ELF are checked; anything else gets the loader's own message.
    if (probe.read(magic, SELFMAG) && std::memcmp(magic, ELFMAG, SELFMAG) == 0 && !elf_is_whole(path)) {
        LOG(FATAL) << "cannot load module " << path << ": truncated or damaged shared object";
    }
    // RTLD_NODELETE: the library pulls in OpenCV, whose worker threads and static state must
    // outlive any module; unloading it while they exist would crash the process later.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle_) {
        const char* reason = ::dlerror();
        LOG(FATAL) << "cannot load module " << path << ": " << (reason ? reason : "unknown reason");
    }
    auto entry = reinterpret_cast<VcOperatorLibraryEntry>(::dlsym(handle_, VISICAM_OPERATOR_LIBRARY_SYMBOL));
    if (entry) library_ = entry();
    if (!library_ || library_->abi_version != VISICAM_OPERATOR_LIBRARY_ABI_VERSION) {
        ::dlclose(handle_);
        LOG(FATAL) << "cannot load module " << path << ": not an operator library of this runtime (symbol "
                   << VISICAM_OPERATOR_LIBRARY_SYMBOL << (library_ ? " has another version)" : " missing)");
    }
}

LibraryModule::~LibraryModule() {
    ::dlclose(handle_);
}

}  // namespace tvm::runtime
