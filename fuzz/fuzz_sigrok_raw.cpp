// A sigrok session file of any bytes: the zip container, the metadata and the chunks as the
// fuzzer mutates them from real captures. Oracle: read whole and streamed in pieces agree.
#include "sigrok_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Korvel::Capture::ReadOptions options;
    options.maxMemory = fuzz::kSessionLimit;
    fuzz::checkSession(std::string(reinterpret_cast<const char*>(data), size), options);
    return 0;
}
