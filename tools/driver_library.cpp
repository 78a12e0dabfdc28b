/*
 * Finds and loads one of two interchangeable libraries at run time and fills a table of function
 * pointers from it. DriverLibrary::open walks the file names and, for each, the search paths until
 * one loads, then resolves the required exports and, for the simulation, the optional bench
 * controls. Callers therefore receive either an object with a complete driver table or a CliError.
 * The remaining functions trace a loaded address back to its file and read a version from that
 * file. Platform differences stay inside the small helpers.
 */
#include "driver_library.h"

#include "cli_error.h"
#include "platform.h"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <type_traits>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace Korvel::Cli {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
// The file of a loaded module (null: the executable), however long its name.
fs::path moduleFile(HMODULE module) {
    // GetModuleFileNameW cuts a long name and returns the buffer size, so only a result below that
    // size is complete. The buffer doubles from 260 characters until the name fits; a name that
    // still fails at 33280, the first size past the limit, gives an empty path.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        if (buffer.size() >= 32768) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}
#endif

// Returns an empty path when the location cannot be found, and librarySearchPaths then leaves out
// the entries relative to the executable.
fs::path executableDir() {
#if defined(_WIN32)
    return moduleFile(nullptr).parent_path();
#else
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self.parent_path();
#endif
}

// Writes error only on failure. On Linux, RTLD_NOW makes a library with unresolved functions fail
// here rather than at a later call.
void* openLibrary(const std::string& path, std::string& error) {
#if defined(_WIN32)
    HMODULE module = LoadLibraryW(Platform::pathFromUtf8(path).c_str());
    if (!module) {
        // Read straight away, before another system call can replace the code.
        const DWORD code = GetLastError();
        error = fmt::format("error {}: {}", code, Platform::systemErrorMessage(code));
    }
    return reinterpret_cast<void*>(module);
#else
    // RTLD_LOCAL: both libraries define the same names, and neither may bind the other's.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror may return null, which must not be assigned to a std::string.
        const char* text = dlerror();
        error = text ? text : "unknown error";
    }
    return handle;
#endif
}

void* findSymbol(void* handle, const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
#else
    return dlsym(handle, name);
#endif
}

std::vector<std::string> fileNames(bool simulated) {
#if defined(_WIN32)
    return {simulated ? "korvel-sim.dll" : "korvel.dll"};
#else
    // The unversioned link exists in build trees and -dev installs, the versioned one always.
    if (simulated) {
        return {"libkorvel-sim.so", "libkorvel-sim.so.0"};
    }
    return {"libkorvel.so", "libkorvel.so.0"};
#endif
}

} // namespace

// Builds candidates in order of preference without checking that they exist; open does that. An
// empty KORVEL_LIB_DIR counts as unset.
std::vector<std::string> librarySearchPaths(const std::string& fileName) {
    std::vector<std::string> paths;
    if (const char* dir = std::getenv("KORVEL_LIB_DIR"); dir && *dir) {
        paths.push_back(Platform::utf8FromPath(Platform::pathFromUtf8(dir) / fileName));
    }
    const fs::path here = executableDir();
    if (!here.empty()) {
        paths.push_back(Platform::utf8FromPath(here / fileName));
        paths.push_back(Platform::utf8FromPath(here.parent_path() / "lib" / fileName));
#if defined(KORVEL_CLI_LIBDIR)
        paths.push_back(Platform::utf8FromPath(here.parent_path() / KORVEL_CLI_LIBDIR / fileName));
#endif
    }
#if defined(KORVEL_CLI_BUILD_LIB_DIR)
    paths.push_back((fs::path(KORVEL_CLI_BUILD_LIB_DIR) / fileName).string());
#endif
    // The bare name: the system's own search path.
    paths.push_back(fileName);
    return paths;
}

std::unique_ptr<DriverLibrary> DriverLibrary::open(bool simulated) {
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<DriverLibrary> library(new DriverLibrary());
    library->simulated_ = simulated;
    std::string tried;
    for (const std::string& name : fileNames(simulated)) {
        for (const std::string& path : librarySearchPaths(name)) {
            // The bare name is left to the system loader. Testing it with fs::exists would look in
            // the current directory and wrongly skip a library that the loader can find elsewhere.
            const bool bare = path == name;
            std::error_code ignored;
            if (!bare && !fs::exists(Platform::pathFromUtf8(path), ignored)) {
                continue;
            }
            std::string error;
            library->handle_ = openLibrary(path, error);
            if (library->handle_) {
                library->path_ = path;
                break;
            }
            // A file that exists but does not load is noted and the search goes on. Paths skipped
            // above as absent are not listed in the message.
            tried += fmt::format("{}{} ({})", tried.empty() ? "" : "; ", path, error);
        }
        if (library->handle_) {
            break;
        }
    }
    if (!library->handle_) {
        throw CliError(fmt::format("cannot load the {} library: {} (set KORVEL_LIB_DIR to the "
                                   "folder that holds it)",
                                   simulated ? "simulation" : "driver", tried),
                       EXIT_NO_LIBRARY);
    }
// Looks up one export by its own name and casts it to the type declared in the header. A single
// missing name makes open throw, so code that holds a DriverLibrary can call through api() without
// null checks.
#define KORVEL_CLI_RESOLVE(name)                                                                   \
    library->api_.name = reinterpret_cast<decltype(&::name)>(findSymbol(library->handle_, #name)); \
    if (!library->api_.name) {                                                                     \
        throw CliError(fmt::format("{} does not export {}", library->path_, #name),                \
                       EXIT_NO_LIBRARY);                                                           \
    }
    KORVEL_CLI_EXPORTS(KORVEL_CLI_RESOLVE)
#undef KORVEL_CLI_RESOLVE
    if (simulated) {
        SimControls& sim = library->sim_;
        // Unlike the exports above, a missing control stays null and does not stop the loading, so
        // callers must test the pointer first. With the driver library these are not looked up at
        // all.
        auto optional = [&](auto& pointer, const char* name) {
            pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(
                findSymbol(library->handle_, name));
        };
        optional(sim.setVirtualClock, "korvel_sim_set_virtual_clock");
        optional(sim.nowMs, "korvel_sim_now_ms");
        optional(sim.sleepMs, "korvel_sim_sleep_ms");
        optional(sim.instrumentCount, "korvel_sim_instrument_count");
        optional(sim.unplug, "korvel_sim_unplug");
        optional(sim.replug, "korvel_sim_replug");
        optional(sim.frameCount, "korvel_sim_frame_count");
    }
    return library;
}

// The library stays mapped until the process ends: the simulation library keeps its bench in
// a process-wide object, and unmapping it under that object would only hide the object from
// leak checkers and race its own teardown.
DriverLibrary::~DriverLibrary() = default;

void* DriverLibrary::symbol(const char* name) const {
    return findSymbol(handle_, name);
}

// Asks the system where Ping lives instead of returning path_, which may be just a bare file name.
std::string DriverLibrary::loadedFile() const {
    return moduleFileOf(reinterpret_cast<const void*>(api_.Ping));
}

std::string moduleFileOf(const void* address) {
#if defined(_WIN32)
    HMODULE module = nullptr;
    // With the from-address flag the second argument is an address inside the module, not a name.
    // The reference count is left unchanged, so there is no handle to release.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module)) {
        return {};
    }
    return Platform::utf8FromPath(moduleFile(module));
#else
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::error_code error;
    // If the links cannot be resolved, the name that the loader recorded is returned as it is.
    const fs::path real = fs::canonical(info.dli_fname, error);
    return error ? std::string(info.dli_fname) : real.string();
#endif
}

std::string fileVersion(const std::string& file) {
#if defined(_WIN32)
    const std::wstring name = Platform::pathFromUtf8(file).native();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(name.c_str(), &ignored);
    if (size == 0) {
        return {};
    }
    std::vector<char> data(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // On success, fixed points into data, so it can be used only while that buffer lives.
    if (!GetFileVersionInfoW(name.c_str(), 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
        fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
        return {};
    }
    return fmt::format("{}.{}.{}", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                       HIWORD(fixed->dwFileVersionLS));
#else
    const std::string name = fs::path(file).filename().string();
    const std::size_t at = name.rfind(".so.");
    if (at == std::string::npos) {
        return {};
    }
    // Skips the four characters of ".so." and accepts only digits and dots, so "libkorvel.so.bak"
    // yields an empty version.
    const std::string version = name.substr(at + 4);
    const bool plain =
        !version.empty() && version.find_first_not_of("0123456789.") == std::string::npos;
    return plain ? version : std::string();
#endif
}

} // namespace Korvel::Cli
