/*
 * Serves scripted answers over two overlapped instances of one named pipe. serve() starts a thread
 * in which run() connects both instances, then takes each answer in turn: read a 64-byte request,
 * record it, and reply, stay silent or disconnect. requestInstance_ is -1 until the first request
 * shows which instance carries requests. The mutex covers requests_ and followed_ but not
 * requestInstance_, so replyLate() belongs after finish() has joined the thread.
 */
#include "windows/pipe_instrument.h"

#include <atomic>
#include <cstdio>

namespace KorvelWinTest {

namespace {

// The server never waits longer than this for the port; a test that forgets a request
// fails instead of hanging.
constexpr DWORD kServerPatienceMs = 10000;

// One overlapped operation of the server, waited for until it ends.
class Pending {
public:
    // Manual reset keeps the event signalled after a wait, so a later wait on the same finished
    // operation returns too.
    Pending() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) { overlapped_.hEvent = event_; }
    ~Pending() { CloseHandle(event_); }
    // The system holds the address of overlapped_ while an operation runs, so the object must
    // neither move nor die before the operation ends.
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    OVERLAPPED* get() { return &overlapped_; }
    HANDLE event() const { return event_; }
    // Waits for the operation that `started` began; false on failure or after the patience.
    bool finish(HANDLE pipe, BOOL started, DWORD* done) {
        // ERROR_IO_PENDING is the normal start of an overlapped call. One that completes at once
        // also signals the event, so both take the same path.
        if (!started && GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        if (WaitForSingleObject(event_, kServerPatienceMs) != WAIT_OBJECT_0) {
            CancelIo(pipe);
            // CancelIo only asks for the cancellation; waiting here keeps the OVERLAPPED and the
            // caller's buffer alive until the system has let go of them.
            GetOverlappedResult(pipe, &overlapped_, done, TRUE);
            return false;
        }
        return GetOverlappedResult(pipe, &overlapped_, done, FALSE) != FALSE;
    }

private:
    HANDLE event_;
    OVERLAPPED overlapped_{};
};

} // namespace

std::string UniquePipeName() {
    static std::atomic<int> counter{0};
    char name[96];
    // The process id separates test programs running side by side, the counter the names within
    // one: process 1234 gets endings 1234-0, 1234-1 and so on.
    std::snprintf(name, sizeof(name), "\\\\.\\pipe\\korvel-instrument-%lu-%d",
                  GetCurrentProcessId(), counter++);
    return name;
}

PipeInstrument::PipeInstrument(const std::string& name) : name_(name) {
    for (HANDLE& instance : instances_) {
        instance = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 2, 4096, 4096,
                                    0, nullptr);
    }
}

PipeInstrument::~PipeInstrument() {
    // The thread must be joined before its handles are closed, and destroying a joinable
    // std::thread would terminate the program.
    finish();
    for (HANDLE instance : instances_) {
        if (instance != INVALID_HANDLE_VALUE) {
            CloseHandle(instance);
        }
    }
}

void PipeInstrument::serve(std::vector<Answer> script) {
    // The thread owns the script. Call finish() before serving again, as assigning over a joinable
    // thread terminates the program.
    thread_ = std::thread([this, script = std::move(script)] {
        const bool followed = run(script);
        std::lock_guard<std::mutex> lock(mutex_);
        followed_ = followed;
    });
}

bool PipeInstrument::finish() {
    if (thread_.joinable()) {
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return followed_;
}

bool PipeInstrument::replyLate(const std::vector<std::uint8_t>& bytes) {
    // Before any request, 1 - requestInstance_ would be 2, past the end of instances_.
    return requestInstance_ >= 0 && writeReply(bytes);
}

std::vector<std::array<std::uint8_t, 64>> PipeInstrument::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool PipeInstrument::connectBoth() {
    for (HANDLE instance : instances_) {
        Pending connect;
        const BOOL started = ConnectNamedPipe(instance, connect.get());
        // The port may open the pipe before this call; that is reported as an error although the
        // connection stands, and nothing is pending to wait for.
        if (!started && GetLastError() == ERROR_PIPE_CONNECTED) {
            continue;
        }
        DWORD unused = 0;
        if (!connect.finish(instance, started, &unused)) {
            return false;
        }
    }
    return true;
}

bool PipeInstrument::readRequest(std::array<std::uint8_t, 64>& request) {
    DWORD done = 0;
    std::size_t have = 0;
    if (requestInstance_ < 0) {
        // The first request tells which instance the port writes to.
        Pending reads[2];
        std::array<std::uint8_t, 64> buffers[2];
        for (int i = 0; i < 2; ++i) {
            ReadFile(instances_[i], buffers[i].data(), 64, nullptr, reads[i].get());
        }
        HANDLE events[2] = {reads[0].event(), reads[1].event()};
        const DWORD which = WaitForMultipleObjects(2, events, FALSE, kServerPatienceMs);
        for (int i = 0; i < 2; ++i) {
            if (which == WAIT_OBJECT_0 + static_cast<DWORD>(i)) {
                continue;
            }
            CancelIo(instances_[i]);
            // Ends the losing read, or both after a timeout, before the local buffers go out of
            // scope.
            GetOverlappedResult(instances_[i], reads[i].get(), &done, TRUE);
        }
        if (which != WAIT_OBJECT_0 && which != WAIT_OBJECT_0 + 1) {
            return false;
        }
        requestInstance_ = static_cast<int>(which - WAIT_OBJECT_0);
        if (!GetOverlappedResult(instances_[requestInstance_], reads[requestInstance_].get(), &done,
                                 FALSE)) {
            return false;
        }
        request = buffers[requestInstance_];
        have = done;
    }
    HANDLE pipe = instances_[requestInstance_];
    // A byte pipe may deliver a request in pieces: after 40 bytes, the next read asks for the
    // other 24. A read of zero bytes counts as failure, or the loop might never end.
    while (have < request.size()) {
        Pending read;
        const BOOL started =
            ReadFile(pipe, request.data() + have, static_cast<DWORD>(request.size() - have),
                     nullptr, read.get());
        if (!read.finish(pipe, started, &done) || done == 0) {
            return false;
        }
        have += done;
    }
    return true;
}

bool PipeInstrument::writeReply(const std::vector<std::uint8_t>& bytes) {
    HANDLE pipe = instances_[1 - requestInstance_];
    Pending write;
    DWORD done = 0;
    const BOOL started =
        WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, write.get());
    return write.finish(pipe, started, &done) && done == bytes.size();
}

bool PipeInstrument::run(const std::vector<Answer>& script) {
    if (!listening() || !connectBoth()) {
        return false;
    }
    for (const Answer& answer : script) {
        std::array<std::uint8_t, 64> request{};
        if (!readRequest(request)) {
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the delay and the answer, so a request is kept even when its reply
            // fails.
            requests_.push_back(request);
        }
        if (answer.delayMs > 0) {
            Sleep(answer.delayMs);
        }
        switch (answer.kind) {
        case Answer::Reply:
            if (!writeReply(answer.bytes)) {
                return false;
            }
            break;
        case Answer::Silent:
            break;
        case Answer::Disconnect:
            for (HANDLE instance : instances_) {
                DisconnectNamedPipe(instance);
            }
            // Ends the script as followed, so answers listed after a Disconnect are not used.
            return true;
        }
    }
    return true;
}

} // namespace KorvelWinTest
