/* A host written in C against the simulation library: the control header compiles as C99 and
 * an unplug rehearsal runs as the README shows it. Exits 0 when every step went as expected. */
#include "korvel/korvel.h"
#include "korvel/sim.h"

#include <stdio.h>

static int failures = 0;
static int checks = 0;

static void expect(int condition, const char* what) {
    ++checks;
    if (!condition) {
        printf("failed: %s\n", what);
        ++failures;
    }
}

int main(void) {
    uint8_t reply[20];
    uint8_t frame[64];
    AnalyzerHandle sfp;
    KorvelSimFault unplugged = {
        KORVEL_SIM_FAULT_INVALID_HANDLE, KORVEL_SIM_AT_ONCE, 0, 0, 0, KORVEL_SIM_ON_WRITE};

    expect(korvel_sim_reset() == 1, "reset");
    expect(korvel_sim_set_virtual_clock(1) == 1, "virtual clock");
    sfp = CreateAnalyzerWrapper(KORVEL_FAMILY_SFP);
    expect(sfp != NULL, "create");
    expect(OpenUSBPort(sfp) == 1, "open");
    expect(Ping(sfp, reply) == KORVEL_STATUS_COMPLETE, "ping");
    expect(korvel_sim_frame_count(2) == 1, "one frame logged");
    expect(korvel_sim_copy_frames(2, 0, 1, frame, NULL) == 1 && frame[0] == 0xFA, "ping frame");

    expect(korvel_sim_inject_fault(2, &unplugged) == 1, "inject");
    expect(Ping(sfp, reply) == KORVEL_STATUS_NOT_DONE, "ping after unplug");
    expect(GetDeviceCount(sfp) == 0, "gone from the list");
    expect(korvel_sim_replug(2) == 1, "replug");
    expect(OpenUSBPort(sfp) == 1, "reopen");
    expect(Ping(sfp, reply) == KORVEL_STATUS_COMPLETE, "ping after replug");

    DestroyAnalyzerWrapper(sfp);
    korvel_sim_reset();
    /* The closing line the Windows stage requires of every test program. */
    printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
