/* Decodes one capture file through the korvel-decode C interface and prints its packet text:
 * the whole of a `korvel decode FILE` run, for timing against other decoders from the shell
 * (scripts/compare-sigrok.sh builds and runs it). */
#include "korvel/decode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    /* -t: timing summary too; -o: open the capture whole, then decode (else one streaming call) */
    int timing = 0;
    int whole = 0;
    int arg = 1;
    for (; arg < argc - 1 && argv[arg][0] == '-'; ++arg) {
        timing |= strchr(argv[arg], 't') != NULL;
        whole |= strchr(argv[arg], 'o') != NULL;
    }
    if (arg != argc - 1) {
        fprintf(stderr, "usage: %s [-t] [-o] FILE\n", argv[0]);
        return 2;
    }
    const char* path = argv[arg];
    char error[512];
    korvel_decode_capture* capture = NULL;
    korvel_decode_result* result = NULL;
    int rc = whole ? korvel_decode_open(path, NULL, &capture, error, sizeof error)
                   : korvel_decode_file(path, NULL, NULL, &result, error, sizeof error);
    if (rc == KORVEL_DECODE_OK && whole) {
        rc = korvel_decode_run(capture, NULL, &result, error, sizeof error);
    }
    if (rc != KORVEL_DECODE_OK) {
        fprintf(stderr, "%s\n", error);
        korvel_decode_capture_free(capture);
        return 1;
    }
    size_t n = korvel_decode_packet_text(result, NULL, 0);
    char* text = malloc(n + 1);
    if (text == NULL) {
        return 1;
    }
    korvel_decode_packet_text(result, text, n + 1);
    fwrite(text, 1, n, stdout);
    fputc('\n', stdout);
    if (timing) {
        korvel_decode_timing t;
        korvel_decode_get_timing(result, &t);
        fprintf(stderr, "SCL %.1f kHz, %zu violations, %zu stretched bytes\n",
                t.scl_frequency / 1e3, t.violation_count, t.stretch_count);
        for (int p = 0; p < KORVEL_DECODE_T_COUNT; ++p) {
            korvel_decode_measurement m;
            korvel_decode_get_measurement(result, p, &m);
            fprintf(stderr, "  %-8s n=%-7zu min=%-12.4g max=%-12.4g\n",
                    korvel_decode_parameter_name(p), m.count, m.min, m.max);
        }
        for (int mode = 0; mode < KORVEL_DECODE_MODE_COUNT; ++mode) {
            fprintf(stderr, "  %s: %s\n", korvel_decode_mode_name(mode),
                    t.compliant[mode] ? "meets the timing" : "violations");
        }
    }
    free(text);
    korvel_decode_result_free(result);
    korvel_decode_capture_free(capture);
    return 0;
}
