/*
 * korvel: the instrument families and the names of their sideband signals, as lists that a
 * program expands with a macro of its own.
 *
 * The library itself knows signals only by index (the `signal` argument of Sig_Drive, Sig_Read,
 * Sig_Mode and Sig_Mode_Status) and by the instrument's code; these are the names the form
 * factors give the pins behind each index, for programs that show or parse them. The command-line
 * tool and the simulated bench take their names from here, and so can bindings. So are the
 * names of the supply channels of VCC_Monitor.
 *
 *     #define NAME(index, name, description) name,
 *     static const char* const sfp_signals[] = {KORVEL_SFP_PIN_SIGNALS(NAME)};
 */
#ifndef KORVEL_FAMILIES_H
#define KORVEL_FAMILIES_H

#include "korvel/korvel.h"

/**
 * Every family: X(familyType, token, name, variable). `token` forms the names of the family's
 * signal lists (KORVEL_<token>_PIN_SIGNALS), `name` is how the family is written, and
 * `variable` is the environment variable that chooses one of its instruments (see
 * OpenUSBPort).
 */
#define KORVEL_FAMILY_LIST(X)                                                                      \
    X(KORVEL_FAMILY_QSFP, QSFP, "QSFP", "KORVEL_INSTRUMENT_QSFP")                                  \
    X(KORVEL_FAMILY_QSFP_DD, QSFP_DD, "QSFP-DD", "KORVEL_INSTRUMENT_QSFP_DD")                      \
    X(KORVEL_FAMILY_SFP, SFP, "SFP", "KORVEL_INSTRUMENT_SFP")                                      \
    X(KORVEL_FAMILY_OSFP, OSFP, "OSFP", "KORVEL_INSTRUMENT_OSFP")                                  \
    X(KORVEL_FAMILY_SFP_DD, SFP_DD, "SFP-DD", "KORVEL_INSTRUMENT_SFP_DD")

/**
 * The signals of Sig_Drive and Sig_Read, by index: X(index, name, description). They are also
 * the signals of Sig_Mode and Sig_Mode_Status, except on OSFP (KORVEL_OSFP_MODE_SIGNALS).
 */
#define KORVEL_QSFP_PIN_SIGNALS(X)                                                                 \
    X(0, "ModSelL", "module select (host drives low to address the module)")                       \
    X(1, "ResetL", "module reset (active low)")                                                    \
    X(2, "LPMode", "low-power mode")                                                               \
    X(3, "ModPrsL", "module present (module pulls low)")                                           \
    X(4, "IntL", "interrupt (module pulls low)")

/** As KORVEL_QSFP_PIN_SIGNALS, for QSFP-DD. */
#define KORVEL_QSFP_DD_PIN_SIGNALS(X)                                                              \
    X(0, "ModSelL", "module select")                                                               \
    X(1, "ResetL", "module reset (active low)")                                                    \
    X(2, "LPMode", "low-power mode / InitMode")                                                    \
    X(3, "ModPrsL", "module present (module pulls low)")                                           \
    X(4, "IntL", "interrupt (module pulls low)")

/** As KORVEL_QSFP_PIN_SIGNALS, for SFP. */
#define KORVEL_SFP_PIN_SIGNALS(X)                                                                  \
    X(0, "TX_Fault", "transmitter fault (module output)")                                          \
    X(1, "TX_Disable", "transmitter disable (host output)")                                        \
    X(2, "MOD_ABS", "module absent (grounded in the module)")                                      \
    X(3, "RS0", "rate select 0")                                                                   \
    X(4, "RX_LOS", "receiver loss of signal (module output)")                                      \
    X(5, "RS1", "rate select 1")

/**
 * As KORVEL_QSFP_PIN_SIGNALS, for OSFP, whose two multi-level low-speed lines each carry one
 * host and one module signal.
 */
#define KORVEL_OSFP_PIN_SIGNALS(X)                                                                 \
    X(0, "INT", "interrupt (module side of INT/RSTn)")                                             \
    X(1, "RSTn", "reset (host side of INT/RSTn)")                                                  \
    X(2, "PRSn", "present (module side of LPWn/PRSn)")                                             \
    X(3, "LPWn", "low power (host side of LPWn/PRSn)")

/** As KORVEL_QSFP_PIN_SIGNALS, for SFP-DD. */
#define KORVEL_SFP_DD_PIN_SIGNALS(X)                                                               \
    X(0, "TxFault0", "lane 0 transmitter fault")                                                   \
    X(1, "TxDisable0", "lane 0 transmitter disable")                                               \
    X(2, "ModPrsL", "module present")                                                              \
    X(3, "RS0", "rate select 0")                                                                   \
    X(4, "RxLOS0", "lane 0 receiver loss of signal")                                               \
    X(5, "RS1", "rate select 1")                                                                   \
    X(6, "IntL", "interrupt")                                                                      \
    X(7, "TxFault1", "lane 1 transmitter fault")                                                   \
    X(8, "TxDisable1", "lane 1 transmitter disable")                                               \
    X(9, "RxLOS1", "lane 1 receiver loss of signal")                                               \
    X(10, "LPMode", "low-power mode")                                                              \
    X(11, "ResetL", "module reset")                                                                \
    X(12, "ePPS", "precision time pulse")                                                          \
    X(13, "Reserved", "reserved pin")

/** The signals of Sig_Mode and Sig_Mode_Status on OSFP: its two lines, by index. */
#define KORVEL_OSFP_MODE_SIGNALS(X)                                                                \
    X(0, "LPWn/PRSn", "mode of the LPWn/PRSn line")                                                \
    X(1, "INT/RSTn", "mode of the INT/RSTn line")

/**
 * The supply channels of VCC_Monitor, by channel: X(channel, name). QSFP-DD shares QSFP's,
 * SFP-DD SFP's.
 */
#define KORVEL_QSFP_SUPPLIES(X) X(0, "VccRx") X(1, "Vcc1") X(2, "VccTx")
/** As KORVEL_QSFP_SUPPLIES, for SFP and SFP-DD. */
#define KORVEL_SFP_SUPPLIES(X) X(0, "VccR") X(1, "VccT")
/** As KORVEL_QSFP_SUPPLIES, for OSFP. */
#define KORVEL_OSFP_SUPPLIES(X) X(0, "Vcc")

#endif /* KORVEL_FAMILIES_H */
