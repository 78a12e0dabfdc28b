// korvel watch: the module's diagnostics every few seconds, each value beside where it stands
// against the module's own thresholds and the flags the module raised: a table that redraws
// on a terminal, CSV lines otherwise (and in a log file with --csv), JSON lines with --json.
#include "cli_context.h"
#include "cli_error.h"
#include "module_reading.h"
#include "platform.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <thread>

#if defined(_WIN32)
#include <io.h>
// The two C runtimes name the same calls differently; runWatch uses these to tell a terminal from
// a pipe or a file.
#define KORVEL_WATCH_ISATTY _isatty
#define KORVEL_WATCH_FILENO _fileno
#else
#include <unistd.h>
#define KORVEL_WATCH_ISATTY isatty
#define KORVEL_WATCH_FILENO fileno
#endif

namespace Korvel::Cli {
namespace {

// Shared between the signal handler, which only stores to it, and the sampling loop and
// WatchClock::waitUntil, which poll it.
std::atomic<bool> interrupted{false};

// C linkage because std::signal takes a C function. The handler does nothing but set the flag:
// output, locks or allocation in a signal handler could corrupt or deadlock the code it
// interrupted.
extern "C" void onInterrupt(int) {
    interrupted = true;
}

// Ctrl-C ends the watch after the sample in hand, with exit status 0, as watch(1) does.
class InterruptGuard {
public:
    // std::signal returns the handler it replaces, and that is kept for the destructor. The flag
    // is cleared so that an interrupt from an earlier watch in the same process does not end this
    // one before its first sample.
    InterruptGuard() : previous_(std::signal(SIGINT, onInterrupt)) { interrupted = false; }
    ~InterruptGuard() { std::signal(SIGINT, previous_); }
    // A copy would put the old handler back when it was destroyed, while the first guard was still
    // in use.
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    // May be SIG_DFL or SIG_IGN as well as a real function; all are restored in the same way.
    void (*previous_)(int);
};

// The time the watch keeps: on the simulated bench's virtual clock, the bench's (its pauses
// take no real time, and the samples carry the bench's time); else the host's.
class WatchClock {
public:
    // The bench's clock is used only when it can both tell the time and sleep; with either
    // function unset the host's clock takes over. The wall and steady starts are taken together,
    // so that an elapsed time can be turned into a date.
    explicit WatchClock(const SimControls& sim, bool useBench)
        : sim_(sim), bench_(useBench && sim.nowMs && sim.sleepMs),
          startWall_(std::chrono::system_clock::now()),
          startSteady_(std::chrono::steady_clock::now()), startBenchMs_(bench_ ? sim.nowMs() : 0) {}

    // The host branch reads the steady clock, so setting the system time during a watch neither
    // stretches nor shortens the intervals.
    double elapsedSeconds() const {
        if (bench_) {
            return static_cast<double>(sim_.nowMs() - startBenchMs_) / 1000.0;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - startSteady_)
            .count();
    }
    // ISO 8601 UTC of a moment `seconds` after the start.
    std::string timestamp(double seconds) const {
        // The date is the wall clock at the start plus the elapsed time, not a fresh reading, so
        // timestamps stay exactly as far apart as the samples' seconds, on the bench's clock too.
        const auto at =
            startWall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::duration<double>(seconds));
        const std::time_t t = std::chrono::system_clock::to_time_t(at);
        std::tm tm{};
#if defined(_WIN32)
        // The Windows call takes the result first and the time second, the reverse of gmtime_r.
        gmtime_s(&tm, &t);
#else
        gmtime_r(&t, &tm);
#endif
        // time_t holds whole seconds, so the fraction comes from the full count: 1700000000123 ms
        // leaves 123.
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() %
            1000;
        // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    }
    // Waits until `seconds` after the start, or until Ctrl-C.
    void waitUntil(double seconds) const {
        // The target is a moment counted from the start, not a pause, so the time spent reading
        // does not add up. With a 2 s interval the third sample is due at 4 s: if the second was
        // done at 2.3 s, 1.7 s are left. A target already past gives a negative rest and no wait.
        double left = seconds - elapsedSeconds();
        if (bench_) {
            if (left > 0) {
                // Rounded to whole milliseconds, 1.7 s becoming 1700. The test above matters: a
                // negative rest cast to an unsigned type would become a huge sleep.
                sim_.sleepMs(static_cast<std::uint32_t>(std::lround(left * 1000)));
            }
            return;
        }
        while (left > 0 && !interrupted) {
            // Slices of at most 50 ms, because sleep_for may sleep on after a signal; this way
            // Ctrl-C is noticed within about one slice. The rest is measured again after each
            // slice, so oversleeping does not accumulate.
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.05)));
            left = seconds - elapsedSeconds();
        }
    }

private:
    // Held by reference: the controls must outlive the clock.
    const SimControls& sim_;
    // Must stay declared before startBenchMs_, whose initialiser reads it; members are initialised
    // in the order of declaration.
    bool bench_;
    std::chrono::system_clock::time_point startWall_;
    std::chrono::steady_clock::time_point startSteady_;
    std::uint64_t startBenchMs_;
};

// One sample: the description's diagnostics, with time and the module's raised flags.
struct Sample {
    unsigned number;
    // Seconds since the watch began, by WatchClock; the timestamp is derived from this same
    // number.
    double seconds;
    std::string timestamp;
    Json diagnostics;
    std::vector<std::string> flags;
};

// Serves both as the keys looked up in a monitor's flags and as the suffixes of the reported
// names; the order here is the order in which one monitor's flags are listed.
const char* const kFlagKinds[] = {"high_alarm", "low_alarm", "high_warning", "low_warning"};

// A member of a JSON object, or null when it has none (the description leaves out what a
// layout lacks).
const Json& field(const Json& j, const char* key) {
    // Static, so that the returned reference stays valid. Since null is not an object, calls can
    // be nested without checks between them: a missing outer member gives null for the inner one
    // too. Otherwise the result points into j and lives only as long as j does.
    static const Json none;
    if (!j.is_object()) {
        return none;
    }
    const auto it = j.find(key);
    return it == j.end() ? none : *it;
}

// The module's own flags that are set: "temperature_high_alarm", "lane2_rx_los".
std::vector<std::string> raisedFlags(const Json& d) {
    std::vector<std::string> out;
    // A monitor that is missing, or that has no flags object, adds nothing; a kind missing from
    // the flags counts as not set.
    const auto monitorFlags = [&](const Json& m, const std::string& name) {
        if (m.is_object() && field(m, "flags").is_object()) {
            for (const char* kind : kFlagKinds) {
                if (field(m, "flags").value(kind, false)) {
                    out.push_back(name + "_" + kind);
                }
            }
        }
    };
    monitorFlags(field(d, "temperature"), "temperature");
    monitorFlags(field(d, "voltage"), "voltage");
    // A null "lanes" iterates zero times, so a module without lanes needs no test here. Each lane
    // must carry a numeric "lane", because get<int> throws on null.
    for (const Json& lane : field(d, "lanes")) {
        const std::string prefix = fmt::format("lane{}_", field(lane, "lane").get<int>());
        monitorFlags(field(lane, "bias"), prefix + "bias");
        monitorFlags(field(lane, "tx_power"), prefix + "tx_power");
        monitorFlags(field(lane, "rx_power"), prefix + "rx_power");
        for (const char* signal :
             {"tx_fault", "tx_los", "tx_lol", "tx_adaptive_eq_fault", "rx_los", "rx_lol"}) {
            // The type is tested first since get<bool> throws on null, which is what field gives
            // for a signal the lane does not report.
            if (field(lane, signal).is_boolean() && field(lane, signal).get<bool>()) {
                out.push_back(prefix + signal);
            }
        }
    }
    return out;
}

// dump writes enough digits to read the same number back, so the CSV keeps the full value where
// the table rounds it. Anything but a number becomes an empty cell.
std::string number(const Json& v) {
    return v.is_number() ? v.dump() : std::string();
}

// The CSV columns of a monitor: value (and dBm for powers) and its state.
void csvMonitor(std::vector<std::string>& header, std::vector<std::string>& row,
                const std::string& name, const std::string& unit, const Json& m, bool power) {
    // Header and row grow in step even when the monitor is null, which leaves empty cells: the
    // header is written only once, so a column skipped in a later row would shift all those after
    // it. With power set, "lane1_tx_power" and "mw" give lane1_tx_power_mw, lane1_tx_power_dbm and
    // lane1_tx_power_state.
    header.push_back(name + "_" + unit);
    row.push_back(m.is_object() ? number(field(m, "value")) : "");
    if (power) {
        header.push_back(name + "_dbm");
        row.push_back(m.is_object() ? number(field(m, "dbm")) : "");
    }
    header.push_back(name + "_state");
    row.push_back(
        m.is_object() && field(m, "state").is_string() ? field(m, "state").get<std::string>() : "");
}

// The separator is left out while the result is still empty, so an empty first item would leave no
// trace. The CSV row starts with the sample number, and its later empty cells keep their commas.
std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const std::string& item : items) {
        out += (out.empty() ? "" : separator) + item;
    }
    return out;
}

// The CSV header and row of a sample; every sample of one module has the same columns.
std::pair<std::string, std::string> csvLine(const Sample& s) {
    std::vector<std::string> header{"sample", "time_s", "timestamp"};
    std::vector<std::string> row{std::to_string(s.number), fmt::format("{:.3f}", s.seconds),
                                 s.timestamp};
    const Json& d = s.diagnostics;
    csvMonitor(header, row, "temperature", "c", field(d, "temperature"), false);
    csvMonitor(header, row, "voltage", "v", field(d, "voltage"), false);
    for (const Json& lane : field(d, "lanes")) {
        const std::string prefix = fmt::format("lane{}_", field(lane, "lane").get<int>());
        csvMonitor(header, row, prefix + "bias", "ma", field(lane, "bias"), false);
        csvMonitor(header, row, prefix + "tx_power", "mw", field(lane, "tx_power"), true);
        csvMonitor(header, row, prefix + "rx_power", "mw", field(lane, "rx_power"), true);
    }
    header.push_back("flags");
    // Cells are not quoted, so the flags are joined with semicolons to stay within one column.
    row.push_back(join(s.flags, ";"));
    return {join(header, ",") + "\n", join(row, ",") + "\n"};
}

std::string stateText(const Json& m) {
    if (!m.is_object() || !field(m, "state").is_string()) {
        return "-";
    }
    std::string state = field(m, "state").get<std::string>();
    if (state != "ok") {
        // Out of range stands out in capitals.
        for (char& ch : state) {
            // toupper is undefined for negative values, which a plain char can hold; hence the
            // cast to unsigned char.
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
    }
    return state;
}

// The number of decimals is itself a format argument: 33.456 with 2 gives 33.46.
std::string valueText(const Json& m, int decimals) {
    if (!m.is_object() || !field(m, "value").is_number()) {
        return "-";
    }
    return fmt::format("{:.{}f}", field(m, "value").get<double>(), decimals);
}

std::string powerCell(const Json& m) {
    if (!m.is_object() || !field(m, "value").is_number()) {
        return "-";
    }
    // Zero power has no finite dBm and JSON has no infinity, so a power without a numeric dbm is
    // shown as -inf: a value of 0 reads "0.0000 (-inf)".
    const std::string dbm =
        field(m, "dbm").is_number() ? fmt::format("{:.2f}", field(m, "dbm").get<double>()) : "-inf";
    return fmt::format("{:.4f} ({})", field(m, "value").get<double>(), dbm);
}

// The thresholds of the first monitor of a kind that has them.
const Json* thresholdsOf(const Json& d, const char* kind) {
    // A kind at the top level is tried first, then the lanes in order, so one lane's limits stand
    // for the kind in the table. The pointer leads into d and must not outlive it; nullptr makes
    // tableText drop the row.
    if (field(field(d, kind), "thresholds").is_object()) {
        return &field(field(d, kind), "thresholds");
    }
    for (const Json& lane : field(d, "lanes")) {
        if (field(field(lane, kind), "thresholds").is_object()) {
            return &field(field(lane, kind), "thresholds");
        }
    }
    return nullptr;
}

std::string tableText(const Sample& s, const std::string& title, double interval) {
    const Json& d = s.diagnostics;
    std::string out = fmt::format("{}, every {:g} s (Ctrl-C stops)\nsample {} at {:.3f} s, {}\n\n",
                                  title, interval, s.number, s.seconds, s.timestamp);
    out += fmt::format("  {:<12} {:>12}  {}\n", "temperature",
                       valueText(field(d, "temperature"), 2) + " C",
                       stateText(field(d, "temperature")));
    out += fmt::format("  {:<12} {:>12}  {}\n\n", "voltage",
                       valueText(field(d, "voltage"), 4) + " V", stateText(field(d, "voltage")));
    // empty() is true for null as well, so a module without lanes gets no lane table.
    if (!field(d, "lanes").empty()) {
        // The state columns have blank headings. The widths must match those of the row format
        // below, or the columns drift apart.
        out += fmt::format("  {:>4}  {:>8} {:<12}  {:>16} {:<12}  {:>16} {:<12}\n", "lane",
                           "bias mA", "", "tx mW (dBm)", "", "rx mW (dBm)", "");
        for (const Json& lane : field(d, "lanes")) {
            out +=
                fmt::format("  {:>4}  {:>8} {:<12}  {:>16} {:<12}  {:>16} {:<12}\n",
                            field(lane, "lane").get<int>(), valueText(field(lane, "bias"), 3),
                            stateText(field(lane, "bias")), powerCell(field(lane, "tx_power")),
                            stateText(field(lane, "tx_power")), powerCell(field(lane, "rx_power")),
                            stateText(field(lane, "rx_power")));
        }
        out += '\n';
    }
    out += fmt::format("  {:<15} {:>12} {:>12} {:>12} {:>12}\n", "thresholds", "low alarm",
                       "low warning", "high warning", "high alarm");
    // The kind is the JSON key, and the decimals match those of the readings above, so that a
    // value and its limits can be compared digit by digit.
    static constexpr struct {
        const char* kind;
        const char* label;
        int decimals;
    } kRows[] = {{"temperature", "temperature C", 2},
                 {"voltage", "voltage V", 4},
                 {"bias", "bias mA", 3},
                 {"tx_power", "tx power mW", 4},
                 {"rx_power", "rx power mW", 4}};
    for (const auto& row : kRows) {
        if (const Json* t = thresholdsOf(d, row.kind)) {
            const auto cell = [&](const char* key) {
                return field(*t, key).is_number()
                           ? fmt::format("{:.{}f}", field(*t, key).get<double>(), row.decimals)
                           : std::string("-");
            };
            out +=
                fmt::format("  {:<15} {:>12} {:>12} {:>12} {:>12}\n", row.label, cell("low_alarm"),
                            cell("low_warning"), cell("high_warning"), cell("high_alarm"));
        }
    }
    out += fmt::format("\n  module flags: {}\n", s.flags.empty() ? "none" : join(s.flags, ", "));
    return out;
}

// One sample to standard output through the checked output, flushed so that a reader of the
// pipe sees it at once.
void emitSample(const std::string& text) {
    writeStdout(text);
    finishStdout();
}

// The CSV log is read while it grows (tail -f): written in place, each line flushed.
void appendLog(std::FILE* log, const std::string& text, const std::string& path) {
    // Cleared first so that the message cannot quote an error left by some earlier call. fputs may
    // only fill the buffer, so a full disk can show up as late as fflush; both are checked.
    errno = 0;
    if (std::fputs(text.c_str(), log) < 0 || std::fflush(log) != 0) {
        throw CliError(fmt::format("cannot write {}: {}", path, std::strerror(errno)),
                       EXIT_OUTPUT_FAILED);
    }
}

struct WatchOptions {
    // Kept as text because a unit may follow the number, as in 500ms; parseSeconds turns it into
    // seconds.
    std::string interval = "2";
    // 0 means no limit.
    unsigned count = 0;
    std::string csvPath;
};

void runWatch(Context& c, const WatchOptions& options) {
    const double interval = parseSeconds(options.interval, "--interval");
    auto a = c.analyzer();
    ModuleImage image(layoutHintOf(a->family()));
    const WatchClock clock(c.library().sim(), c.library().simulated() && c.virtualClock);
    // The log is opened before the loop, so a path that cannot be opened ends the command before
    // any sample is read.
    std::FILE* log = nullptr;
    if (!options.csvPath.empty()) {
        std::string reason;
        log = Platform::openInPlace(options.csvPath, reason);
        if (log == nullptr) {
            throw CliError(fmt::format("cannot open {} for writing", options.csvPath));
        }
    }
    // Closes the log however the function is left, exceptions included. The result of fclose is
    // dropped, but appendLog has already flushed and checked each line.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closeLog(
        log, [](std::FILE* f) { return f ? std::fclose(f) : 0; });
    // JSON takes precedence: even on a terminal it is never redrawn as a table.
    const bool terminal = !c.json && KORVEL_WATCH_ISATTY(KORVEL_WATCH_FILENO(stdout)) != 0;
    // From here on Ctrl-C only sets the flag, so a sample in progress is finished and written
    // before the loop condition sees it.
    const InterruptGuard guard;
    std::string title;
    for (unsigned k = 0; (options.count == 0 || k < options.count) && !interrupted; ++k) {
        if (k > 0) {
            clock.waitUntil(k * interval);
            if (interrupted) {
                break;
            }
            // One image serves all the samples, so this has to come before each new read; on the
            // first pass nothing has been read into it yet.
            korvel_module_image_forget_live(image.get());
        }
        Sample s;
        s.number = k + 1;
        // Taken before the read, so the time marks the start of a sample, however long the module
        // takes to answer.
        s.seconds = clock.elapsedSeconds();
        s.timestamp = clock.timestamp(s.seconds);
        readModule(*a, image);
        const Json description = image.json();
        if (!field(description, "diagnostics").is_object()) {
            throw CliError(
                fmt::format("the {} module reports no diagnostics to watch", a->family().name));
        }
        s.diagnostics = field(description, "diagnostics");
        s.flags = raisedFlags(s.diagnostics);
        // The identity is taken from the first sample only; missing vendor fields become empty
        // text rather than an error.
        if (k == 0) {
            const Json vendor = description.value("vendor", Json::object());
            title = fmt::format("korvel watch: {} {} {} SN {}", a->family().name,
                                vendor.value("name", ""), vendor.value("part_number", ""),
                                vendor.value("serial_number", ""));
        }
        // Built in every output mode, because the CSV log can run beside the table or the JSON
        // lines.
        const auto [header, row] = csvLine(s);
        if (log != nullptr) {
            appendLog(log, k == 0 ? header + row : row, options.csvPath);
        }
        if (c.json) {
            Json line = {{"sample", s.number},
                         {"time_s", std::round(s.seconds * 1000) / 1000},
                         {"timestamp", s.timestamp},
                         {"family", a->family().option},
                         {"temperature", field(s.diagnostics, "temperature")},
                         {"voltage", field(s.diagnostics, "voltage")},
                         {"lanes", field(s.diagnostics, "lanes")},
                         {"flags", s.flags}};
            // An indent of -1 keeps the object on one line, as JSON lines require. Bytes that are
            // not valid UTF-8 are replaced, since dump would otherwise throw on them.
            emitSample(line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
        } else if (terminal) {
            // Home and clear, then the table: it redraws in place.
            emitSample("\x1b[H\x1b[2J" + tableText(s, title, interval));
        } else {
            emitSample(k == 0 ? header + row : row);
        }
    }
}

} // namespace

void addWatchCommand(CLI::App& app, Context& c) {
    // CLI11 writes into these fields during the parse, after this function has returned. The
    // callback's copy of the shared pointer keeps them alive until then.
    auto options = std::make_shared<WatchOptions>();
    auto* cmd = app.add_subcommand(
        "watch", "Show the module's diagnostics every few seconds, against its thresholds");
    cmd->add_option("--interval,-i", options->interval,
                    "time between samples, e.g. 2, 500ms (default 2 s)");
    cmd->add_option("--count,-c", options->count, "stop after this many samples (default: Ctrl-C)");
    cmd->add_option("--csv", options->csvPath, "also log every sample to this CSV file");
    cmd->callback([&c, options] {
        c.jsonLines = true;
        runWatch(c, *options);
    });
}

} // namespace Korvel::Cli
