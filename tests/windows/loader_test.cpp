// The DLLs as the Windows loader sees them: every export by name and by ordinal, nothing
// else in the export table, thread notifications off, and calls through the loaded pointers.
// clang-format off
#include <windows.h>
#include <winternl.h>
// clang-format on

#include "export_names.h"

#include <korvel/korvel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sorting std::string compares bytes as unsigned values, so capitals come before lower-case
// letters whatever the locale. The tests read position i of this list as ordinal i + 1.
std::vector<std::string> sortedExportNames() {
    std::vector<std::string> names(std::begin(kExportNames), std::end(kExportNames));
    std::sort(names.begin(), names.end()); // byte order
    return names;
}

// The export directory of a loaded module: its names in table order with their ordinals.
struct ExportTable {
    // Counts the slots of the address table, named or not, so it can exceed the number of names.
    DWORD functionCount = 0;
    std::vector<std::string> names;
    // Runs parallel to names: ordinals[i] belongs to names[i], with the directory's base already
    // added.
    std::vector<DWORD> ordinals;
};

// Works on the mapped image: an HMODULE is the module's base address, so an RVA is simply added to
// it, with no translation through the section headers. The headers are read as the 64-bit kind, so
// the module must be one. Names are copied, so the result stays valid after FreeLibrary.
ExportTable exportTable(HMODULE module) {
    ExportTable table;
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // A module without exports has a zero address here; going on would read the DOS header at base
    // + 0 as an export directory.
    if (entry.VirtualAddress == 0) {
        return table;
    }
    const auto* directory =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    table.functionCount = directory->NumberOfFunctions;
    const auto* nameRvas = reinterpret_cast<const DWORD*>(base + directory->AddressOfNames);
    const auto* nameOrdinals =
        reinterpret_cast<const WORD*>(base + directory->AddressOfNameOrdinals);
    for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
        table.names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
        // The table stores zero-based slots, while GetProcAddress takes biased ordinals. With a
        // Base of 1, slot 0 becomes ordinal 1.
        table.ordinals.push_back(directory->Base + nameOrdinals[i]);
    }
    return table;
}

// The loader's record of a module; the flag below is set by DisableThreadLibraryCalls.
struct LoaderEntry {
    // The order and size of these fields must match the start of the loader's own record, because
    // flags is found by offset alone. On 64-bit the three lists take 48 bytes and flags lands at
    // 0x68.
    LIST_ENTRY inLoadOrder;
    LIST_ENTRY inMemoryOrder;
    LIST_ENTRY inInitializationOrder;
    void* dllBase;
    void* entryPoint;
    ULONG sizeOfImage;
    UNICODE_STRING fullDllName;
    UNICODE_STRING baseDllName;
    ULONG flags;
};
// LoaderFlag.MeansNoThreadNotifications checks this bit against what a probe DLL actually
// receives, which is what lets the other tests rely on it.
constexpr ULONG kNoThreadCalls = 0x00040000;

// Finds the module by its base address in the process's loader list. Failure also returns 0, which
// looks like a clear flag, so ADD_FAILURE records it and a test expecting the bit clear cannot
// pass by accident.
ULONG loaderFlags(HMODULE module) {
    PROCESS_BASIC_INFORMATION info{};
    if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &info, sizeof(info),
                                  nullptr) != 0) {
        ADD_FAILURE() << "no process information";
        return 0;
    }
    const PEB* peb = info.PebBaseAddress;
    LIST_ENTRY* head = &peb->Ldr->InMemoryOrderModuleList;
    // The head is a bare list node in the loader data, not a module, so the walk ends on reaching
    // it and never converts it to an entry.
    for (LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) {
        // Each link points at the inMemoryOrder member, one LIST_ENTRY into the record; the macro
        // steps back to the record's start.
        const auto* entry = CONTAINING_RECORD(link, LoaderEntry, inMemoryOrder);
        if (entry->dllBase == module) {
            return entry->flags;
        }
    }
    ADD_FAILURE() << "module not in the loader's list";
    return 0;
}

// Runs a thread to its end; returns its id.
DWORD runOneThread() {
    DWORD id = 0;
    HANDLE thread = CreateThread(
        nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, &id);
    EXPECT_NE(thread, nullptr);
    if (thread != nullptr) {
        // The loader sends the attach notification on the new thread before its routine runs, so
        // after this wait any DLL due to hear of the thread has heard.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    return id;
}

// GetProcAddress gives a generic pointer; the casts go through the one type meant for that.
template <typename Function> Function symbol(HMODULE module, const char* name) {
    // A missing export comes through the casts as a null pointer, so callers assert on their
    // pointers before calling any.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

class LoadedLibrary : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        module_ = LoadLibraryA(GetParam());
        // A fatal failure here skips the test body, but TearDown still runs, hence its null check.
        ASSERT_NE(module_, nullptr) << GetParam() << ": error " << GetLastError();
    }
    void TearDown() override {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }
    HMODULE module_ = nullptr;
};

TEST_P(LoadedLibrary, EveryExportByNameAndByItsOrdinal) {
    const std::vector<std::string> names = sortedExportNames();
    // Without a fixed count, a name lost from the list would merely shorten the loop and go
    // unnoticed.
    ASSERT_EQ(names.size(), 36u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const FARPROC byName = GetProcAddress(module_, names[i].c_str());
        // MAKEINTRESOURCEA carries the ordinal in the pointer's low word, which GetProcAddress
        // takes as a number instead of a string. The first sorted name is looked up as 1, the last
        // as 36.
        const FARPROC byOrdinal =
            GetProcAddress(module_, MAKEINTRESOURCEA(static_cast<WORD>(i + 1)));
        // Two failed lookups would compare equal, so the null check has to stand beside the
        // comparison.
        EXPECT_NE(byName, nullptr);
        EXPECT_EQ(byName, byOrdinal);
    }
}

TEST_P(LoadedLibrary, ExportTableStartsWithTheThirtySixInByteOrder) {
    const ExportTable table = exportTable(module_);
    const std::vector<std::string> expected = sortedExportNames();
    // Fatal, because the loop below indexes the table up to the expected size.
    ASSERT_GE(table.names.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(table.names[i], expected[i]);
        EXPECT_EQ(table.ordinals[i], i + 1) << table.names[i];
    }
    // Whatever else the table holds is the simulation library's control interface.
    for (std::size_t i = expected.size(); i < table.names.size(); ++i) {
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the name has this prefix.
        EXPECT_EQ(table.names[i].rfind("korvel_sim_", 0), 0u) << table.names[i];
    }
    EXPECT_EQ(table.functionCount, table.names.size()) << "exports without a name";
}

TEST_P(LoadedLibrary, ThreadNotificationsAreTurnedOff) {
    EXPECT_NE(loaderFlags(module_) & kNoThreadCalls, 0u);
}

TEST_P(LoadedLibrary, CallsThroughTheLoadedPointers) {
    using Create = AnalyzerHandle(KORVEL_CALL*)(int32_t);
    using Destroy = void(KORVEL_CALL*)(AnalyzerHandle);
    using Close = bool(KORVEL_CALL*)(AnalyzerHandle);
    using Count = int32_t(KORVEL_CALL*)(AnalyzerHandle);
    auto create = symbol<Create>(module_, "CreateAnalyzerWrapper");
    auto destroy = symbol<Destroy>(module_, "DestroyAnalyzerWrapper");
    auto close = symbol<Close>(module_, "CloseUSBPort");
    auto count = symbol<Count>(module_, "GetDeviceCount");
    ASSERT_TRUE(create && destroy && close && count);

    // The families run from 0 to 4, so 5 is the first number past them.
    EXPECT_EQ(create(5), nullptr);
    AnalyzerHandle analyzer = create(KORVEL_FAMILY_SFP);
    ASSERT_NE(analyzer, nullptr);
    // A port that never opened closes without error: a bool true, not just any non-zero.
    const bool closed = close(analyzer);
    unsigned char raw = 0;
    static_assert(sizeof(bool) == 1);
    // Copying the stored byte lets the test compare it with exactly 1, where EXPECT_TRUE would
    // only ask whether the bool tests true.
    std::memcpy(&raw, &closed, 1);
    EXPECT_EQ(raw, 1);
    // A null handle must come back as an ordinary false or zero through the exported calls too.
    EXPECT_FALSE(close(nullptr));
    EXPECT_EQ(count(nullptr), 0);
    destroy(analyzer);
}

INSTANTIATE_TEST_SUITE_P(Win32, LoadedLibrary, ::testing::Values("korvel.dll", "korvel-sim.dll"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // file names with their dots and hyphen cannot serve directly.
                             return std::string(info.param) == "korvel.dll" ? "Driver"
                                                                            : "Simulation";
                         });

TEST(DriverLibrary, ExportsNothingButTheThirtySix) {
    HMODULE module = LoadLibraryA("korvel.dll");
    ASSERT_NE(module, nullptr);
    const ExportTable table = exportTable(module);
    // Comparing whole vectors checks content, order and count at once; the shared table test above
    // tolerates extra names with the simulation prefix.
    EXPECT_EQ(table.names, sortedExportNames());
    EXPECT_EQ(table.functionCount, 36u);
    for (const std::string& name : table.names) {
        // A decorated stdcall name contains '@' and a mangled Microsoft C++ name begins with '?',
        // and neither would be found by its plain name.
        EXPECT_EQ(name.find_first_of("@?"), std::string::npos) << "decorated: " << name;
    }
    FreeLibrary(module);
}

// No control call prepares the simulation, so this covers the state the DLL has straight after
// loading.
TEST(SimulationLibrary, DefaultBenchAnswersEveryFamilyThroughTheExports) {
    HMODULE module = LoadLibraryA("korvel-sim.dll");
    ASSERT_NE(module, nullptr);
    using Create = AnalyzerHandle(KORVEL_CALL*)(int32_t);
    using Destroy = void(KORVEL_CALL*)(AnalyzerHandle);
    using Open = int32_t(KORVEL_CALL*)(AnalyzerHandle);
    using Count = int32_t(KORVEL_CALL*)(AnalyzerHandle);
    using Ping = int32_t(KORVEL_CALL*)(AnalyzerHandle, uint8_t*);
    auto create = symbol<Create>(module, "CreateAnalyzerWrapper");
    auto destroy = symbol<Destroy>(module, "DestroyAnalyzerWrapper");
    auto open = symbol<Open>(module, "OpenUSBPort");
    auto count = symbol<Count>(module, "GetDeviceCount");
    auto ping = symbol<Ping>(module, "Ping");
    ASSERT_TRUE(create && destroy && open && count && ping);
    for (int32_t family = 0; family < 5; ++family) {
        SCOPED_TRACE(family);
        AnalyzerHandle analyzer = create(family);
        ASSERT_NE(analyzer, nullptr);
        EXPECT_EQ(count(analyzer), 1);
        EXPECT_EQ(open(analyzer), 1);
        uint8_t reply[20] = {};
        // Status 1 means the whole 20-byte reply arrived; a short one would give 2.
        EXPECT_EQ(ping(analyzer, reply), 1);
        destroy(analyzer);
    }
    FreeLibrary(module);
}

// What the flag means in this loader: a DLL that leaves it clear is sent a notification for
// every new thread, and none once it has turned them off.
TEST(LoaderFlag, MeansNoThreadNotifications) {
    HMODULE probe = LoadLibraryA("korvel_thread_probe.dll");
    ASSERT_NE(probe, nullptr) << GetLastError();
    using Attached = BOOL (*)(DWORD);
    using Disable = BOOL (*)();
    auto attached = symbol<Attached>(probe, "probe_thread_was_attached");
    auto disable = symbol<Disable>(probe, "probe_disable_thread_calls");
    ASSERT_TRUE(attached && disable);

    // Asked about our own threads only: the platform may start threads of its own meanwhile.
    EXPECT_EQ(loaderFlags(probe) & kNoThreadCalls, 0u);
    EXPECT_TRUE(attached(runOneThread()));

    // The probe switches off its own notifications. The second thread must start after this, since
    // the setting affects only later threads.
    ASSERT_TRUE(disable());
    EXPECT_NE(loaderFlags(probe) & kNoThreadCalls, 0u);
    EXPECT_FALSE(attached(runOneThread()));
    FreeLibrary(probe);
}

} // namespace
