/*
 * Finds the instrument's device interfaces through SetupAPI, reads an instance identifier for each
 * from the registry, and moves bytes through file handles. Discovery builds a fresh SetupAPI list
 * on every call, takes a device path from it by index, and turns that path into a registry key
 * name to look up the identifier. A pipe is the Windows handle itself in integer form, so nothing
 * is recorded about open pipes and the caller must close each one. Reads and writes share one
 * transfer routine, which turns Windows error codes into the outcome the caller sees.
 */
#include "platform/win32/win32_layer.h"

// clang-format off
#include <windows.h>
#include <setupapi.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace Korvel::Win32 {

namespace {

GUID instrumentClass() {
    const InterfaceClass& c = INSTRUMENT_INTERFACE_GUID;
    GUID guid{};
    guid.Data1 = c.data1;
    guid.Data2 = c.data2;
    guid.Data3 = c.data3;
    std::memcpy(guid.Data4, c.data4, sizeof(guid.Data4));
    return guid;
}

HANDLE toHandle(PipeHandle pipe) {
    return reinterpret_cast<HANDLE>(pipe);
}

// CreateFileA reports failure as INVALID_HANDLE_VALUE, not null; mapping it here lets callers test
// for kInvalidPipe alone.
PipeHandle toPipe(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? kInvalidPipe : reinterpret_cast<PipeHandle>(handle);
}

// Owns the list SetupAPI builds, so that every way out releases it.
class InterfaceList {
public:
    explicit InterfaceList(const GUID& guid)
        : list_(SetupDiGetClassDevsA(&guid, nullptr, nullptr,
                                     DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
    ~InterfaceList() {
        if (list_ != INVALID_HANDLE_VALUE) {
            SetupDiDestroyDeviceInfoList(list_);
        }
    }
    // A copy would destroy the same SetupAPI list a second time.
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;

    bool valid() const { return list_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const { return list_; }

private:
    HDEVINFO list_;
};

// NoInterface marks the normal end of an enumeration, while Failed makes the whole query fail;
// listInterfaces() depends on the difference to tell a complete list from a broken one.
enum class Detail { Ok, NoInterface, Failed };

// The device path of interface `index`, or why there is none.
Detail interfacePath(HDEVINFO list, const GUID& guid, DWORD index, std::string& path) {
    SP_DEVICE_INTERFACE_DATA data{};
    // SetupAPI checks this size and refuses the record when it is not set.
    data.cbSize = sizeof(data);
    if (!SetupDiEnumDeviceInterfaces(list, nullptr, &guid, index, &data)) {
        return GetLastError() == ERROR_NO_MORE_ITEMS ? Detail::NoInterface : Detail::Failed;
    }
    DWORD required = 0;
    // Called without a buffer only to learn the size, so its result is not examined; if it fails
    // for another reason, `required` stays 0 and the next test catches it.
    SetupDiGetDeviceInterfaceDetailA(list, &data, nullptr, 0, &required, nullptr);
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        return Detail::Failed;
    }
    // Sized by what SetupAPI asks for; kept aligned for the record's size field.
    std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    // The size of the fixed record, not of the buffer: SetupAPI uses it to recognise the
    // structure's layout. The buffer's real size goes in as `required`.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(list, &data, detail, required, nullptr, nullptr)) {
        return Detail::Failed;
    }
    // The path ends at its terminator or at the end of what SetupAPI filled, whichever
    // comes first.
    const std::size_t room = required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    path.assign(detail->DevicePath, strnlen(detail->DevicePath, room));
    return Detail::Ok;
}

TransferOutcome failure(DWORD code, bool atCompletion) {
    TransferOutcome outcome;
    // A failed call that left no error code is still a failure.
    outcome.error = code == ERROR_SUCCESS ? TransferErrorKind::Other : ClassifyError(code);
    // The raw Windows code is kept beside the classification, since several codes end up as Other.
    outcome.platformCode = static_cast<std::int32_t>(code);
    outcome.failedAtCompletion = atCompletion;
    return outcome;
}

enum class Direction { Write, Read };

// One timed transfer with its own event. Returns only when the platform no longer uses the
// overlapped record or the buffer. A write takes `source`, a read `target`.
TransferOutcome transfer(Direction direction, PipeHandle pipe, const void* source, void* target,
                         std::uint32_t size, std::uint32_t timeoutMs) {
    // An auto-reset event, initially unsignalled and private to this transfer, so a completion on
    // the other pipe cannot wake this wait.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        // Without an event there is no transfer; reported as a plain failure, never as an
        // unplugged instrument.
        TransferOutcome outcome = failure(GetLastError(), false);
        outcome.error = TransferErrorKind::Other;
        return outcome;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    HANDLE handle = toHandle(pipe);

    TransferOutcome outcome;
    DWORD done = 0;
    const BOOL started = direction == Direction::Write
                             ? WriteFile(handle, source, size, &done, &overlapped)
                             : ReadFile(handle, target, size, &done, &overlapped);
    if (started) {
        // Finished at once: nothing is pending, and the byte count is already final.
        outcome.bytesDone = done;
    } else {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            // Refused at the start, hence failedAtCompletion is false; a transfer that began and
            // then ended badly sets it to true below.
            outcome = failure(error, false);
        } else if (WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0) {
            // The wait has already consumed the event's signal, so the result is fetched without
            // waiting again.
            if (GetOverlappedResult(handle, &overlapped, &done, FALSE)) {
                outcome.bytesDone = done;
            } else {
                outcome = failure(GetLastError(), true);
            }
        } else {
            // Reached on a time-out and also when the wait itself fails. CancelIo only asks for
            // the end of the transfer, so the blocking call below must come before the record and
            // event go away.
            CancelIo(handle);
            // The cancelled transfer may still write into the record and the buffer until it
            // has ended; whatever it ended with, the caller sees a time-out.
            GetOverlappedResult(handle, &overlapped, &done, TRUE);
            // platformCode carries ERROR_IO_PENDING, and the kind is then overwritten, because
            // ClassifyError() would give Other. Bytes that arrived just before the cancel are not
            // reported.
            outcome = failure(ERROR_IO_PENDING, false);
            outcome.error = TransferErrorKind::TimedOut;
        }
    }
    ResetEvent(event);
    CloseHandle(event);
    return outcome;
}

} // namespace

TransferErrorKind ClassifyError(std::uint32_t code) {
    switch (code) {
    case ERROR_SUCCESS:
        return TransferErrorKind::None;
    case ERROR_INVALID_HANDLE:
        return TransferErrorKind::InvalidHandle;
    case ERROR_HANDLE_EOF:
        return TransferErrorKind::EndOfFile;
    default:
        return TransferErrorKind::Other;
    }
}

bool FormInterfaceKeyName(const std::string& devicePath, std::string& keyName) {
    std::string changed = devicePath;
    // Registry key names cannot contain backslashes, so the path's "\\?\" prefix becomes "##?#";
    // position 2 is the question mark and stays. The bounds check lets a path shorter than four
    // characters through.
    for (std::size_t i : {0u, 1u, 3u}) {
        if (i < changed.size()) {
            changed[i] = '#';
        }
    }
    const InterfaceClass& c = INSTRUMENT_INTERFACE_GUID;
    char buffer[KEY_NAME_CAPACITY];
    const int length =
        std::snprintf(buffer, sizeof(buffer),
                      "SYSTEM\\CURRENTCONTROLSET\\CONTROL\\DEVICECLASSES\\"
                      "{%4.2x-%2.2x-%2.2x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x}\\%s",
                      static_cast<unsigned>(c.data1), static_cast<unsigned>(c.data2),
                      static_cast<unsigned>(c.data3), c.data4[0], c.data4[1], c.data4[2],
                      c.data4[3], c.data4[4], c.data4[5], c.data4[6], c.data4[7], changed.c_str());
    // snprintf returns the length the full text needs, without the terminator. With 512 bytes, 511
    // characters still fit, and 512 or more are rejected rather than cut to a different key.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof(buffer)) {
        return false;
    }
    keyName.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

std::string ReadDeviceInstance(const std::string& devicePath) {
    std::string keyName;
    if (!FormInterfaceKeyName(devicePath, keyName)) {
        return {};
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return {};
    }
    char text[DEVICE_INSTANCE_CAPACITY] = {};
    DWORD type = REG_NONE;
    DWORD size = DEVICE_INSTANCE_CAPACITY - 1;
    const LONG status = RegQueryValueExA(key, "DeviceInstance", nullptr, &type,
                                         reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    // A value longer than the 255 bytes offered makes the query fail with ERROR_MORE_DATA, so it
    // yields an empty text, not a shortened one.
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    // The registry does not promise a terminator: the text ends where the value does.
    const std::size_t stored =
        size < DEVICE_INSTANCE_CAPACITY - 1 ? size : DEVICE_INSTANCE_CAPACITY - 1;
    return std::string(text, strnlen(text, stored));
}

bool Win32DeviceLayer::listInterfaces(std::vector<InterfaceInfo>& interfaces) {
    try {
        interfaces.clear();
        const GUID guid = instrumentClass();
        InterfaceList list(guid);
        if (!list.valid()) {
            return false;
        }
        // The loop has no bound of its own: it ends when SetupAPI reports no more items or a step
        // fails.
        for (DWORD index = 0;; ++index) {
            std::string path;
            const Detail detail = interfacePath(list.get(), guid, index, path);
            if (detail == Detail::NoInterface) {
                return true;
            }
            if (detail == Detail::Failed) {
                // Entries gathered so far stay in `interfaces`, so the contents are a complete
                // list only when the method returns true.
                return false;
            }
            // Read before `path` is moved from. An empty identifier does not drop the interface;
            // it is listed with its path alone.
            std::string instance = ReadDeviceInstance(path);
            interfaces.push_back({std::move(path), std::move(instance)});
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The index counts within the list taken by this call, so it may name another device once
// instruments come or go. `info` is changed only when the result is Found.
DeviceLayer::Lookup Win32DeviceLayer::describeInterface(std::uint32_t index, InterfaceInfo& info) {
    try {
        const GUID guid = instrumentClass();
        InterfaceList list(guid);
        if (!list.valid()) {
            return Lookup::QueryFailed;
        }
        std::string path;
        switch (interfacePath(list.get(), guid, index, path)) {
        case Detail::Ok:
            break;
        case Detail::NoInterface:
            return Lookup::NoInterface;
        case Detail::Failed:
            return Lookup::QueryFailed;
        }
        // The identifier is looked up by path, so this must precede the move on the next line.
        info.instanceId = ReadDeviceInstance(path);
        info.devicePath = std::move(path);
        return Lookup::Found;
    } catch (const std::bad_alloc&) {
        return Lookup::QueryFailed;
    }
}

PipeHandle Win32DeviceLayer::openPipe(const std::string& pipeName, PipeAccess access) {
    // Without a mapper the name goes to CreateFileA unchanged.
    const std::string name = mapper_ != nullptr ? mapper_(pipeName, context_) : pipeName;
    const bool forWrite = access == PipeAccess::Write;
    HANDLE handle =
        CreateFileA(name.c_str(), forWrite ? GENERIC_WRITE : GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    forWrite ? 0 : FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    return toPipe(handle);
}

TransferOutcome Win32DeviceLayer::write(PipeHandle pipe, const std::uint8_t* data,
                                        std::uint32_t size, std::uint32_t timeoutMs) {
    return transfer(Direction::Write, pipe, data, nullptr, size, timeoutMs);
}

TransferOutcome Win32DeviceLayer::read(PipeHandle pipe, std::uint8_t* buffer,
                                       std::uint32_t capacity, std::uint32_t timeoutMs) {
    return transfer(Direction::Read, pipe, nullptr, buffer, capacity, timeoutMs);
}

void Win32DeviceLayer::cancel(PipeHandle pipe) {
    CancelIo(toHandle(pipe));
}

bool Win32DeviceLayer::close(PipeHandle pipe) {
    return CloseHandle(toHandle(pipe)) != FALSE;
}

void Win32DeviceLayer::sleepMs(std::uint32_t milliseconds) {
    Sleep(milliseconds);
}

} // namespace Korvel::Win32
