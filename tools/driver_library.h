// The driver library, loaded at run time.
//
// libkorvel and libkorvel-sim export the same 36 names, so a process cannot link both: the
// dynamic linker would bind every call to whichever came first. The tool therefore opens the
// one it was asked for with a private symbol scope and calls it through this table.
#pragma once

#include <korvel/korvel.h>
#include <korvel/sim.h>

#include <memory>
#include <string>
#include <vector>

namespace Korvel::Cli {

#define KORVEL_CLI_EXPORTS(X)                                                                      \
    X(CreateAnalyzerWrapper)                                                                       \
    X(DestroyAnalyzerWrapper)                                                                      \
    X(OpenUSBPort)                                                                                 \
    X(CloseUSBPort)                                                                                \
    X(GetDeviceCount)                                                                              \
    X(Ping)                                                                                        \
    X(VCC_Monitor)                                                                                 \
    X(VCC_Monitor_Config)                                                                          \
    X(VCC_Monitor_Config_Status)                                                                   \
    X(I2C_Monitor)                                                                                 \
    X(I2C_Monitor_Config)                                                                          \
    X(I2C_Monitor_Config_Status)                                                                   \
    X(I2C_Bus_Direction)                                                                           \
    X(I2C_Bus_Direction_Status)                                                                    \
    X(I2C_Master_Config)                                                                           \
    X(I2C_Master_Config_status)                                                                    \
    X(I2C_WritePacket)                                                                             \
    X(I2C_Master_Write)                                                                            \
    X(I2C_Master_Read)                                                                             \
    X(I2C_Slave_Config_Status)                                                                     \
    X(I2C_Slave_Config)                                                                            \
    X(I2C_Slave_EEPROM_Write)                                                                      \
    X(I2C_Slave_EEPROM_Read)                                                                       \
    X(Sig_Mode)                                                                                    \
    X(Sig_Mode_Status)                                                                             \
    X(Sig_Monitor)                                                                                 \
    X(Sig_Drive)                                                                                   \
    X(Sig_Read)                                                                                    \
    X(Sig_Meas_PullUP)                                                                             \
    X(I2C_Bus_Meas_PullUP)                                                                         \
    X(Sig_Analogue_Monitor)                                                                        \
    X(I2C_Get_Edges)                                                                               \
    X(I2C_ConvertYdataToBinary)                                                                    \
    X(I2C_Get_Packets)                                                                             \
    X(I2C_ClockStretching)                                                                         \
    X(I2C_GetPacket_Direct)

struct DriverApi {
#define KORVEL_CLI_POINTER(name) decltype(&::name) name = nullptr;
    KORVEL_CLI_EXPORTS(KORVEL_CLI_POINTER)
#undef KORVEL_CLI_POINTER
};

// The simulation library's bench controls that the tool uses; null in the driver library.
struct SimControls {
    decltype(&::korvel_sim_set_virtual_clock) setVirtualClock = nullptr;
    decltype(&::korvel_sim_now_ms) nowMs = nullptr;
    decltype(&::korvel_sim_sleep_ms) sleepMs = nullptr;
    decltype(&::korvel_sim_instrument_count) instrumentCount = nullptr;
    decltype(&::korvel_sim_unplug) unplug = nullptr;
    decltype(&::korvel_sim_replug) replug = nullptr;
    decltype(&::korvel_sim_frame_count) frameCount = nullptr;
};

class DriverLibrary {
public:
    // Opens libkorvel-sim (simulated) or libkorvel. Looks in $KORVEL_LIB_DIR, next to the
    // executable, in ../lib beside it, in the build tree, then on the system's library path.
    // Throws CliError naming every place tried when none loads.
    static std::unique_ptr<DriverLibrary> open(bool simulated);

    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    const DriverApi& api() const { return api_; }
    const SimControls& sim() const { return sim_; }
    bool simulated() const { return simulated_; }
    const std::string& path() const { return path_; }

    // Resolves an optional symbol; null when the library lacks it.
    void* symbol(const char* name) const;
    // The file the system loaded, with links resolved (libkorvel.so.0.1.0).
    std::string loadedFile() const;

private:
    DriverLibrary() = default;
    void* handle_ = nullptr;
    bool simulated_ = false;
    std::string path_;
    DriverApi api_;
    SimControls sim_;
};

// The file of the loaded module that holds `address`, with links resolved; empty if unknown.
std::string moduleFileOf(const void* address);
// The version a library file carries: on Linux its name's suffix (libkorvel.so.0.1.0 gives
// 0.1.0), on Windows its version resource; empty when it carries none.
std::string fileVersion(const std::string& file);

// The folders searched, in order, for a library file name.
std::vector<std::string> librarySearchPaths(const std::string& fileName);

} // namespace Korvel::Cli
