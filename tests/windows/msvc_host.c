/*
 * A host program as Visual Studio builds one: compiled the way cl compiles C (clang in its
 * MSVC mode, no GNU extensions) and linked by a link.exe-compatible linker (lld-link) against
 * the bundle's korvel.lib or korvel-sim.lib and korvel-decode.lib. It uses no C runtime, so
 * that every call it makes is resolved by the import libraries under test or by kernel32.
 *
 * Built twice by the Windows stage: against korvel.lib (no instrument under wine: the calls
 * that need one fail, the waveform functions work) and, with KORVEL_HOST_SIM, against
 * korvel-sim.lib with the import table reached through __declspec(dllimport). Prints one line
 * per check that failed, "decode: SEGMENTS STARTS STOPS" for the capture.sr in its folder, and
 * the "N passed, M failed" line the stage looks for.
 */
#include <korvel/decode.h>
#include <korvel/korvel.h>
#include <korvel/version.h>
#if defined(KORVEL_HOST_SIM)
#include <korvel/sim.h>
#endif

/* The three kernel32 functions the host needs, declared as the system documents them. */
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int status);

/* The C runtime's marker that the program uses floating point, which the compiler references. */
int _fltused = 0;

static int passed = 0;
static int failed = 0;

static unsigned long length(const char* text) {
    unsigned long n = 0;
    while (text[n] != '\0') {
        ++n;
    }
    return n;
}

static void say(const char* text) {
    unsigned long written = 0;
    WriteFile(GetStdHandle((unsigned long)-11), text, length(text), &written, 0);
}

static void sayNumber(unsigned long long value) {
    char digits[24];
    int at = (int)sizeof digits - 1;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 0);
    say(digits + at);
}

static void expect(int condition, const char* what) {
    if (condition) {
        ++passed;
    } else {
        ++failed;
        say("failed: ");
        say(what);
        say("\n");
    }
}

static int same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

/* One write of 0xA0, acknowledged, at 1 us a sample and 20 us a bit: idle, START (SDA falls
 * while SCL is high), nine clocks with the bit set while SCL is low, STOP (SDA rises while SCL
 * is high), idle. */
enum { kSamples = 240 };
static double times[kSamples], scl[kSamples], sda[kSamples];
static double edgeTimes[kSamples], startTimes[kSamples], stopTimes[kSamples];
static char packetText[256];

static void waveform(void) {
    static const int bits[9] = {1, 0, 1, 0, 0, 0, 0, 0, 0}; /* 0xA0, then the ACK (0) */
    int i;
    for (i = 0; i < kSamples; ++i) {
        int clock = 1, bit = 1;
        if (i >= 10 && i < 20) {
            clock = i < 15;
            bit = 0;
        } else if (i >= 20 && i < 200) {
            clock = (i - 20) % 20 >= 10;
            bit = bits[(i - 20) / 20];
        } else if (i >= 200 && i < 210) {
            clock = i >= 205;
            bit = 0;
        }
        times[i] = (double)(i + 1);
        scl[i] = clock ? 3.3 : 0.0;
        sda[i] = bit ? 3.3 : 0.0;
    }
}

void hostMain(void) {
    AnalyzerHandle sfp;
    int32_t edgeCount = 0, startCount = 0, stopCount = 0;
    double level = 0.0;
    char error[256];
    korvel_decode_result* result = 0;

    expect(CreateAnalyzerWrapper(5) == 0 && CreateAnalyzerWrapper(-1) == 0, "no family 5 or -1");
    sfp = CreateAnalyzerWrapper(KORVEL_FAMILY_SFP);
    expect(sfp != 0, "CreateAnalyzerWrapper(SFP)");
    expect(VCC_Monitor_Config(sfp, 20, &level) == 0 && level == 5.34, "VCC level 20 is 5.34 V");
#if defined(KORVEL_HOST_SIM)
    {
        uint8_t identity[20], offset = 0, id[4] = {0, 0, 0, 0};
        expect(korvel_sim_set_virtual_clock(1) == 1, "virtual clock");
        expect(GetDeviceCount(sfp) == 1, "one simulated SFP instrument");
        expect(OpenUSBPort(sfp) == 1, "OpenUSBPort");
        expect(Ping(sfp, identity) == KORVEL_STATUS_COMPLETE && identity[0] == 'S', "Ping");
        expect(I2C_Master_Write(sfp, 0xA0, &offset, 1, 1, 0) == 1, "offset 0, bus kept");
        expect(I2C_Master_Read(sfp, 0xA0, id, 4, 1, 1) == 1 && id[0] == 0x03,
               "identifier 03h after a repeated START");
        expect(CloseUSBPort(sfp), "CloseUSBPort");
    }
#else
    {
        uint8_t identity[20];
        expect(GetDeviceCount(sfp) == 0, "no instrument");
        expect(OpenUSBPort(sfp) == 0, "OpenUSBPort without an instrument");
        expect(Ping(sfp, identity) == KORVEL_STATUS_NOT_DONE, "Ping on a closed port");
    }
#endif
    waveform();
    expect(I2C_GetPacket_Direct(sfp, times, scl, sda, kSamples, edgeTimes, &edgeCount, startTimes,
                                &startCount, stopTimes, &stopCount, packetText) == 1,
           "I2C_GetPacket_Direct");
    expect(startCount == 1 && stopCount == 1 && edgeCount == 10,
           "one START, one STOP, 10 SCL rises (9 bits and the STOP's)");
    expect(same(packetText, "a0 0"), "the packet text 'a0 0'");
    DestroyAnalyzerWrapper(sfp);

    expect(same(korvel_decode_version(), KORVEL_VERSION_STRING),
           "korvel-decode is the release of the headers");
    if (korvel_decode_file("capture.sr", 0, 0, &result, error, sizeof error) == KORVEL_DECODE_OK) {
        say("decode: ");
        sayNumber(korvel_decode_segment_count(result));
        say(" ");
        sayNumber(korvel_decode_start_count(result));
        say(" ");
        sayNumber(korvel_decode_stop_count(result));
        say("\n");
        ++passed;
        korvel_decode_result_free(result);
    } else {
        expect(0, error);
    }

    sayNumber((unsigned long long)passed);
    say(" passed, ");
    sayNumber((unsigned long long)failed);
    say(" failed\n");
    ExitProcess(failed == 0 ? 0 : 1);
}
