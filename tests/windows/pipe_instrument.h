// A named pipe (\\.\pipe\...) that plays the instrument for the Windows layer's real
// overlapped transfers. The port opens the same name twice, so the server keeps two
// instances: the one the port writes its requests into is the request pipe, the other one
// carries the replies. A server thread follows a script, one answer per request.
#pragma once

// clang-format off
#include <windows.h>
// clang-format on

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KorvelWinTest {

struct Answer {
    enum Kind {
        Reply,      // after delayMs, write `bytes` to the reply pipe
        Silent,     // write nothing: the port's read times out
        Disconnect, // after delayMs, disconnect both instances: the instrument goes away
    };
    Kind kind = Reply;
    std::vector<std::uint8_t> bytes;
    DWORD delayMs = 0;
};

class PipeInstrument {
public:
    explicit PipeInstrument(const std::string& name);
    ~PipeInstrument();
    PipeInstrument(const PipeInstrument&) = delete;
    PipeInstrument& operator=(const PipeInstrument&) = delete;

    const std::string& name() const { return name_; }
    bool listening() const {
        return instances_[0] != INVALID_HANDLE_VALUE && instances_[1] != INVALID_HANDLE_VALUE;
    }

    // Starts the server thread on a script; it ends after the last answer.
    void serve(std::vector<Answer> script);
    // Waits for the server thread; true when it followed the whole script.
    bool finish();
    // Writes `bytes` to the reply pipe now (after finish()): a reply that comes too late.
    bool replyLate(const std::vector<std::uint8_t>& bytes);

    std::vector<std::array<std::uint8_t, 64>> requests() const;

private:
    bool run(const std::vector<Answer>& script);
    bool connectBoth();
    bool readRequest(std::array<std::uint8_t, 64>& request);
    bool writeReply(const std::vector<std::uint8_t>& bytes);

    std::string name_;
    HANDLE instances_[2];
    int requestInstance_ = -1;
    std::thread thread_;
    bool followed_ = false;
    mutable std::mutex mutex_;
    std::vector<std::array<std::uint8_t, 64>> requests_;
};

// A pipe name of its own for each test, so no test meets another's instances.
std::string UniquePipeName();

} // namespace KorvelWinTest
