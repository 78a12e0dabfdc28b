// The streamed entry points' events recorded as lines of text, for tests that compare two
// decodes event by event.
#pragma once

#include "korvel/decode.h"

#include <sstream>
#include <string>
#include <vector>

namespace Korvel::Testing {

// Turns the events of a streamed decode into lines of text, so that two decodes can be compared as
// strings. A test passes record as the callback with a Recording as its context; the Recording
// holds both the options and the collected lines, so each decode needs a fresh one. ResultHandle
// frees a decode result when it goes out of scope.
struct ResultHandle {
    korvel_decode_result* p = nullptr;
    ~ResultHandle() { korvel_decode_result_free(p); }
};

// Every event but the capture's as one line of text, times to the last bit.
struct Recording {
    std::vector<std::string> lines;
    std::vector<double> times;
    // When false, violation events are dropped before they are recorded or counted.
    bool violations = true;
    // Negative means never stop.
    int stopAfter = -1; // events to take before asking to stop
    int seen = 0;
    int captureEvents = 0;
    // Type of the very first event, capture events included.
    int firstType = -1;
};

inline int record(void* context, const korvel_decode_event* e) {
    auto& r = *static_cast<Recording*>(context);
    if (r.firstType < 0) {
        r.firstType = e->type;
    }
    if (e->type == KORVEL_DECODE_EVENT_CAPTURE) {
        ++r.captureEvents;
        return 0;
    }
    if (e->type == KORVEL_DECODE_EVENT_VIOLATION && !r.violations) {
        return 0;
    }
    std::ostringstream line;
    // 17 significant digits keep different doubles different in the text.
    line.precision(17);
    line << e->type << " " << e->time << " seg " << e->segment;
    const korvel_decode_segment& s = e->segment_info;
    switch (e->type) {
    case KORVEL_DECODE_EVENT_SEGMENT_START:
        line << " repeated " << s.repeated_start;
        break;
    case KORVEL_DECODE_EVENT_BYTE:
        line << " #" << e->byte_index << " " << e->byte.value << " ack " << e->byte.ack << " "
             << e->byte.ack_time;
        break;
    case KORVEL_DECODE_EVENT_SEGMENT_END:
        line << " end " << s.end << " " << s.start_time << " address " << s.has_address << s.ten_bit
             << s.read << " " << s.address << "/" << s.address_bytes << " trailing "
             << s.trailing_bits << " bytes " << s.byte_count;
        break;
    case KORVEL_DECODE_EVENT_BUS_ERROR:
        line << " kind " << e->bus_error.kind << " bits " << e->bus_error.bits;
        break;
    case KORVEL_DECODE_EVENT_VIOLATION:
        line << " " << e->violation.parameter << " " << e->violation.measured << " modes "
             << e->violation.modes;
        break;
    }
    r.lines.push_back(line.str());
    r.times.push_back(e->time);
    // Capture events and dropped violations return earlier and do not count towards the limit. The
    // event that reaches it is still recorded.
    return r.stopAfter >= 0 && ++r.seen >= r.stopAfter ? 1 : 0;
}

inline korvel_decode_settings withTiming(bool timing) {
    korvel_decode_settings s;
    // Defaults first, so that only the timing field differs.
    korvel_decode_settings_init(&s);
    s.timing = timing ? 1 : 0;
    return s;
}

} // namespace Korvel::Testing
