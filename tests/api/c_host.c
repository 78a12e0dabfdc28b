/* A minimal host in C: it must compile against the public header and link the library. */
#include <korvel/korvel.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    AnalyzerHandle analyzers[5];
    uint8_t reply[20];
    double level = 0.0;
    int family;

    if (CreateAnalyzerWrapper(5) != NULL || CreateAnalyzerWrapper(-1) != NULL) {
        puts("CreateAnalyzerWrapper accepted a family outside 0..4");
        return 1;
    }
    for (family = KORVEL_FAMILY_QSFP; family <= KORVEL_FAMILY_SFP_DD; ++family) {
        analyzers[family] = CreateAnalyzerWrapper(family);
        if (analyzers[family] == NULL) {
            printf("CreateAnalyzerWrapper(%d) failed\n", family);
            return 1;
        }
    }
    memset(reply, 0xAB, sizeof reply);
    if (Ping(NULL, reply) != 0 || reply[0] != 0xAB || CloseUSBPort(NULL) != false) {
        puts("a null handle was not answered with the default");
        return 1;
    }
    /* The level value is stored even when the port is closed. */
    if (VCC_Monitor_Config(analyzers[KORVEL_FAMILY_SFP], 20, &level) != 0 || level != 5.34) {
        printf("VCC_Monitor_Config on a closed port gave %f\n", level);
        return 1;
    }
    for (family = KORVEL_FAMILY_QSFP; family <= KORVEL_FAMILY_SFP_DD; ++family) {
        DestroyAnalyzerWrapper(analyzers[family]);
    }
    DestroyAnalyzerWrapper(NULL);
    puts("1 passed, 0 failed");
    return 0;
}
