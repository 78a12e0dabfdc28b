/*
 * Static code tables for pluggable network transceivers, plus the code that reads them. The raw
 * arrays sit in an unnamed namespace and are published through the objects in Tables. A caller
 * picks a CodeTable, passes it with a numeric code to lookup, and gets back a machine key, a
 * display name and a flag saying whether the code was listed. Rows without a key of their own get
 * one from machineKey, which builds it from the display name. Bit fields are published as spans of
 * BitName rows instead, and cmisMediaTable picks the table for a CMIS media type. The data is
 * constant, so calls need no set order and share no changing state.
 */
#include "module_info/code_tables.h"

#include <array>
#include <cctype>

namespace Korvel::ModuleInfo {

// Resolves a code in three steps: a listed row, then the vendor range, then the generic unknown
// answer. It has no failure path, so a caller that must tell a real match from a fallback has to
// test the flag, not the text. The code must already be shifted and masked as the table expects,
// because it is compared whole.
CodeMeaning lookup(const CodeTable& table, unsigned code) {
    // A linear scan, so rows need not be sorted and gaps in the numbering are harmless. If a code
    // were listed twice, the first row would win and the second would never be returned.
    for (const CodeName& entry : table.entries) {
        if (entry.code == code) {
            // A null key means the key is derived from the name, so rewording such a name also
            // changes the key that callers see. The flag says that the code is listed, not that
            // the module reported something useful: identifier 0x00 returns "unspecified" with
            // true.
            return {entry.key ? std::string(entry.key) : machineKey(entry.name), entry.name, true};
        }
    }
    // Runs after the scan, so a listed code at or above the threshold would keep its own name. A
    // threshold of 0 switches the range off; without that test every unlisted code would count as
    // vendor specific, since an unsigned value is never below 0. The bound is inclusive and has no
    // upper limit: with 0x80, code 0x7F falls through while 0x80 and 0xFF match.
    if (table.vendorFrom != 0 && code >= table.vendorFrom) {
        // The flag stays false here because the table has no row for the code, even though the
        // range it lies in is known.
        return {"vendor_specific", "vendor specific", false};
    }
    // The name covers reserved and newer codes alike, since the table cannot tell them apart. Host
    // interface 0x12, for example, has no row between 0x11 and 0x13.
    return {"unknown", "reserved or unknown", false};
}

// Builds a lower-case key in one pass: letters and digits are kept, bracketed text is dropped, and
// a run of other characters becomes a single underscore between kept parts. "1000BASE-CX (Cl. 39)"
// gives "1000base_cx" and "1.6TAUI-16-S C2M" gives "1_6taui_16_s_c2m". Names that differ only in
// brackets or punctuation give the same key, so rows that would clash need an explicit one. An
// empty name, or one with nothing to keep, gives an empty key.
std::string machineKey(std::string_view name) {
    std::string key;
    // Nesting level of open brackets. Round and square brackets share the counter, so the kinds
    // are not matched against each other.
    int depth = 0;
    // Remembers that a separator was passed but not yet written. Delaying the underscore until the
    // next kept character keeps it off the end of the key: in "XAUI (Cl. 47)" the space sets the
    // flag, nothing is kept afterwards, and the result is plain "xaui".
    bool gap = false;
    for (const char c : name) {
        // An opening bracket that is never closed drops the rest of the name.
        if (c == '(' || c == '[') {
            ++depth;
            continue;
        }
        if (c == ')' || c == ']') {
            // Clamped at zero so that a stray closing bracket is ignored. A negative depth would
            // make the next opening bracket return the count to zero, and its contents would leak
            // into the key.
            depth = depth > 0 ? depth - 1 : 0;
            continue;
        }
        // Must come after both bracket tests; otherwise the closing bracket itself would be
        // skipped and the depth could never fall again. Skipped text leaves the gap flag alone, so
        // brackets do not separate words by themselves. In "RS(528,514) FEC" it is the space after
        // the bracket that yields "rs_fec".
        if (depth > 0) {
            continue;
        }
        // The character functions in cctype accept only EOF or values that fit an unsigned char.
        // Where plain char is signed, a non-ASCII byte would be negative and the call undefined.
        const auto u = static_cast<unsigned char>(c);
        // The plus sign is let through because it carries meaning in names such as SFP+ and would
        // otherwise vanish as punctuation. The classification follows the current C locale; in the
        // default one, bytes outside ASCII count as separators.
        if (std::isalnum(u) != 0 || c == '+') {
            // The empty test stops leading punctuation from producing a leading underscore: "-A B"
            // becomes "a_b", not "_a_b".
            if (gap && !key.empty()) {
                key += '_';
            }
            // Cleared even when no underscore was written. If it stayed set after skipped leading
            // punctuation, "-AB" would come out as "a_b" instead of "ab".
            gap = false;
            if (c == '+') {
                // The sign is spelled out and set off from the text before it, so "SFP+" becomes
                // "sfp_plus". At the start of a key there is nothing to set it off from, and the
                // underscore is left out.
                key += key.empty() ? "plus" : "_plus";
            } else {
                // tolower returns an int, and the cast back avoids appending through a narrowing
                // conversion.
                key += static_cast<char>(std::tolower(u));
            }
        } else {
            // Setting a flag rather than writing at once is what folds runs of separators
            // together: the space, slash and space in "A / B" give "a_b".
            gap = true;
        }
    }
    // A gap still pending at this point is dropped on purpose, so the key does not end in a
    // separator.
    return key;
}

namespace {

// SFF-8024 table 4-1.
constexpr CodeName kIdentifier[] = {
    {0x00, "unspecified", "no module present, unknown, or unspecified"},
    {0x01, "gbic", "GBIC"},
    {0x02, "soldered", "module soldered to motherboard"},
    {0x03, "sfp", "SFP/SFP+/SFP28"},
    {0x04, "xbi_300_pin", "300 pin XBI"},
    {0x05, "xenpak", "XENPAK"},
    {0x06, "xfp", "XFP"},
    {0x07, "xff", "XFF"},
    {0x08, "xfp_e", "XFP-E"},
    {0x09, "xpak", "XPAK"},
    {0x0A, "x2", "X2"},
    {0x0B, "dwdm_sfp", "DWDM-SFP (not using SFF-8472)"},
    {0x0C, "qsfp", "QSFP (INF-8438)"},
    {0x0D, "qsfp_plus", "QSFP+ or later (SFF-8436/SFF-8636)"},
    {0x0E, "cxp", "CXP or later"},
    {0x0F, "mini_multilane_hd_4x", "Shielded Mini Multilane HD 4X"},
    {0x10, "mini_multilane_hd_8x", "Shielded Mini Multilane HD 8X"},
    {0x11, "qsfp28", "QSFP28 or later (SFF-8636)"},
    {0x12, "cxp2", "CXP2 / CXP28"},
    {0x13, "cdfp_style_1_2", "CDFP Style 1/Style 2"},
    {0x14, "mini_multilane_hd_4x_fanout", "Shielded Mini Multilane HD 4X Fanout Cable"},
    {0x15, "mini_multilane_hd_8x_fanout", "Shielded Mini Multilane HD 8X Fanout Cable"},
    {0x16, "cdfp_style_3", "CDFP Style 3"},
    {0x17, "micro_qsfp", "microQSFP"},
    {0x18, "qsfp_dd", "QSFP-DD Double Density 8X Pluggable Transceiver (INF-8628)"},
    {0x19, "osfp", "OSFP 8X Pluggable Transceiver"},
    {0x1A, "sfp_dd", "SFP-DD Double Density 2X Pluggable Transceiver"},
    {0x1B, "dsfp", "DSFP Dual Small Form Factor Pluggable Transceiver"},
    {0x1C, "minilink_x4", "x4 MiniLink / OcuLink"},
    {0x1D, "minilink_x8", "x8 MiniLink"},
    {0x1E, "qsfp_plus_cmis", "QSFP+ or later with CMIS"},
    {0x1F, "sfp_dd_cmis", "SFP-DD with CMIS"},
    {0x20, "sfp_plus_cmis", "SFP+ and later with CMIS"},
};

// SFF-8024 table 4-3.
constexpr CodeName kConnector[] = {
    {0x00, "unspecified", "unknown or unspecified"},
    {0x01, "sc", "SC"},
    {0x02, "fc_style_1_copper", "Fibre Channel Style 1 copper"},
    {0x03, "fc_style_2_copper", "Fibre Channel Style 2 copper"},
    {0x04, "bnc_tnc", "BNC/TNC"},
    {0x05, "fc_coax", "Fibre Channel coaxial headers"},
    {0x06, "fiberjack", "FibreJack"},
    {0x07, "lc", "LC"},
    {0x08, "mt_rj", "MT-RJ"},
    {0x09, "mu", "MU"},
    {0x0A, "sg", "SG"},
    {0x0B, "optical_pigtail", "Optical pigtail"},
    {0x0C, "mpo_1x12", "MPO Parallel Optic - 1x12"},
    {0x0D, "mpo_2x16", "MPO Parallel Optic - 2x16"},
    {0x20, "hssdc_ii", "HSSDC II"},
    {0x21, "copper_pigtail", "Copper pigtail"},
    {0x22, "rj45", "RJ45"},
    {0x23, "no_separable_connector", "No separable connector"},
    {0x24, "mxc_2x16", "MXC 2x16"},
    {0x25, "cs", "CS optical connector"},
    {0x26, "sn", "SN optical connector (Mini CS)"},
    {0x27, "mpo_2x12", "MPO 2x12"},
    {0x28, "mpo_1x16", "MPO 1x16"},
};

// SFF-8024 table 4-2; SFF-8472 and SFF-8636 number 4 to 6 differently.
constexpr CodeName kEncodingSff8472[] = {
    {0x00, "unspecified", "unspecified"},
    {0x01, "8b10b", "8B/10B"},
    {0x02, "4b5b", "4B/5B"},
    {0x03, "nrz", "NRZ"},
    {0x04, "manchester", "Manchester"},
    {0x05, "sonet_scrambled", "SONET Scrambled"},
    {0x06, "64b66b", "64B/66B"},
    {0x07, "256b257b", "256B/257B (transcoded FEC-enabled data)"},
    {0x08, "pam4", "PAM4"},
};
// The keys match those of the SFF-8472 table even where the numbers differ, so code that compares
// keys works across both. Raw numbers are not interchangeable: 0x06 is "manchester" here but
// "64b66b" there, and 0x04 is "sonet_scrambled" here but "manchester" there. Using the wrong table
// still returns a listed result, so the mistake does not show in the flag.
constexpr CodeName kEncodingSff8636[] = {
    {0x00, "unspecified", "unspecified"},
    {0x01, "8b10b", "8B/10B"},
    {0x02, "4b5b", "4B/5B"},
    {0x03, "nrz", "NRZ"},
    {0x04, "sonet_scrambled", "SONET Scrambled"},
    {0x05, "64b66b", "64B/66B"},
    {0x06, "manchester", "Manchester"},
    {0x07, "256b257b", "256B/257B (transcoded FEC-enabled data)"},
    {0x08, "pam4", "PAM4"},
};

// SFF-8024 table 4-4.
constexpr CodeName kExtendedCompliance[] = {
    {0x00, "unspecified", "unspecified"},
    {0x01, "100g_aoc_ber_5e_5", "100G AOC or 25GAUI C2M AOC, worst BER 5x10^-5"},
    {0x02, "100gbase_sr4", "100GBASE-SR4 or 25GBASE-SR"},
    {0x03, "100gbase_lr4", "100GBASE-LR4 or 25GBASE-LR"},
    {0x04, "100gbase_er4", "100GBASE-ER4 or 25GBASE-ER"},
    {0x05, "100gbase_sr10", "100GBASE-SR10"},
    {0x06, "100g_cwdm4", "100G CWDM4 (MSA, with FEC)"},
    {0x07, "100g_psm4", "100G PSM4 parallel SMF"},
    {0x08, "100g_acc_ber_5e_5", "100G ACC or 25GAUI C2M ACC, worst BER 5x10^-5"},
    {0x09, "obsolete_100g_cwdm4_no_fec", "obsolete (100G CWDM4 without FEC)"},
    {0x0B, "100gbase_cr4", "100GBASE-CR4 or 25GBASE-CR CA-25G-L (or 50GBASE-CR2 with RS FEC)"},
    {0x0C, "25gbase_cr_ca_25g_s", "25GBASE-CR CA-25G-S (or 50GBASE-CR2 with BASE-R FEC)"},
    {0x0D, "25gbase_cr_ca_25g_n", "25GBASE-CR CA-25G-N (or 50GBASE-CR2 no FEC)"},
    {0x0E, "10m_single_pair_ethernet", "10 Mb/s single pair Ethernet"},
    {0x10, "40gbase_er4", "40GBASE-ER4"},
    {0x11, "4x10gbase_sr", "4 x 10GBASE-SR"},
    {0x12, "40g_psm4", "40G PSM4 parallel SMF"},
    {0x13, "g959_p1i1_2d1", "G.959.1 profile P1I1-2D1 (10709 MBd, 2 km, 1310 nm SM)"},
    {0x14, "g959_p1s1_2d2", "G.959.1 profile P1S1-2D2 (10709 MBd, 40 km, 1550 nm SM)"},
    {0x15, "g959_p1l1_2d2", "G.959.1 profile P1L1-2D2 (10709 MBd, 80 km, 1550 nm SM)"},
    {0x16, "10gbase_t_sfi", "10GBASE-T with SFI electrical interface"},
    {0x17, "100g_clr4", "100G CLR4"},
    {0x18, "100g_aoc_ber_1e_12", "100G AOC or 25GAUI C2M AOC, worst BER 10^-12"},
    {0x19, "100g_acc_ber_1e_12", "100G ACC or 25GAUI C2M ACC, worst BER 10^-12"},
    {0x1A, "100ge_dwdm2", "100GE-DWDM2 (2 wavelengths on 1550 nm DWDM grid, reach up to 80 km)"},
    {0x1B, "100g_1550nm_wdm", "100G 1550 nm WDM (4 wavelengths)"},
    {0x1C, "10gbase_t_short_reach", "10GBASE-T short reach"},
    {0x1D, "5gbase_t", "5GBASE-T"},
    {0x1E, "2_5gbase_t", "2.5GBASE-T"},
    {0x1F, "40g_swdm4", "40G SWDM4"},
    {0x20, "100g_swdm4", "100G SWDM4"},
    {0x21, "100g_pam4_bidi", "100G PAM4 BiDi"},
    {0x22, "4wdm_10", "4WDM-10 MSA (10 km version of 100G CWDM4, RS(528,514) FEC in host)"},
    {0x23, "4wdm_20", "4WDM-20 MSA (20 km version of 100GBASE-LR4, RS(528,514) FEC in host)"},
    {0x24, "4wdm_40", "4WDM-40 MSA (40 km, APD receiver, RS(528,514) FEC in host)"},
    {0x25, "100gbase_dr", "100GBASE-DR (clause 140), CAUI-4 (no FEC)"},
    {0x26, "100g_fr", "100G-FR or 100GBASE-FR1 (clause 140), CAUI-4 (no FEC)"},
    {0x27, "100g_lr", "100G-LR or 100GBASE-LR1 (clause 140), CAUI-4 (no FEC)"},
    {0x28, "100gbase_sr1_caui4", "100GBASE-SR1, CAUI-4 (no FEC)"},
    {0x29, "100gbase_sr1", "100GBASE-SR1, 200GBASE-SR2 or 400GBASE-SR4"},
    {0x2A, "100gbase_fr1", "100GBASE-FR1"},
    {0x2B, "100gbase_lr1", "100GBASE-LR1"},
    {0x30, "acc_50gaui_ber_1e_6", "ACC with 50GAUI, 100GAUI-2 or 200GAUI-4 C2M, worst BER 10^-6"},
    {0x31, "aoc_50gaui_ber_1e_6", "AOC with 50GAUI, 100GAUI-2 or 200GAUI-4 C2M, worst BER 10^-6"},
    {0x32, "acc_50gaui_ber_2_6e_4",
     "ACC with 50GAUI, 100GAUI-2 or 200GAUI-4 C2M, worst BER 2.6x10^-4 (ACC) / 10^-5 (AUI)"},
    {0x33, "aoc_50gaui_ber_2_6e_4",
     "AOC with 50GAUI, 100GAUI-2 or 200GAUI-4 C2M, worst BER 2.6x10^-4 (AOC) / 10^-5 (AUI)"},
    {0x3F, "100gbase_cr1", "100GBASE-CR1, 200GBASE-CR2 or 400GBASE-CR4"},
    {0x40, "50gbase_cr", "50GBASE-CR, 100GBASE-CR2 or 200GBASE-CR4"},
    {0x41, "50gbase_sr", "50GBASE-SR, 100GBASE-SR2 or 200GBASE-SR4"},
    {0x42, "50gbase_fr", "50GBASE-FR or 200GBASE-DR4"},
    {0x43, "200gbase_fr4", "200GBASE-FR4"},
    {0x44, "200g_1550nm_psm4", "200G 1550 nm PSM4"},
    {0x45, "50gbase_lr", "50GBASE-LR"},
    {0x46, "200gbase_lr4", "200GBASE-LR4"},
    {0x47, "400gbase_dr4", "400GBASE-DR4, 100GAUI-1 C2M"},
    {0x48, "400gbase_fr4", "400GBASE-FR4"},
    {0x49, "400gbase_lr4_6", "400GBASE-LR4-6"},
    {0x50, "64gfc_ea", "64GFC EA"},
    {0x51, "64gfc_sw", "64GFC SW"},
    {0x52, "64gfc_lw", "64GFC LW"},
    {0x53, "128gfc_ea", "128GFC EA"},
    {0x54, "128gfc_sw", "128GFC SW"},
    {0x55, "128gfc_lw", "128GFC LW"},
    {0x7F, "256gfc_sw4", "256GFC-SW4"},
    {0x80, "capable_64gfc", "capable of 64GFC"},
    {0x81, "capable_128gfc", "capable of 128GFC"},
};

// SFF-8024 table 4-5: host electrical interfaces of CMIS applications.
constexpr CodeName kHostInterface[] = {
    {0x00, "undefined", "Undefined"},
    {0x01, nullptr, "1000BASE-CX (Cl. 39)"},
    {0x02, nullptr, "XAUI (Cl. 47)"},
    {0x03, nullptr, "XFI (SFF INF-8071i)"},
    {0x04, nullptr, "SFI (SFF-8431)"},
    {0x05, nullptr, "25GAUI C2M (Annex 109B)"},
    {0x06, nullptr, "XLAUI C2M (Annex 83B)"},
    {0x07, nullptr, "XLPPI (Annex 86A)"},
    {0x08, nullptr, "LAUI-2 C2M (Annex 135C)"},
    {0x09, nullptr, "50GAUI-2 C2M (Annex 135E)"},
    {0x0A, nullptr, "50GAUI-1 C2M (Annex 135G)"},
    {0x0B, nullptr, "CAUI-4 C2M (Annex 83E)"},
    {0x0C, nullptr, "100GAUI-4 C2M (Annex 135E)"},
    {0x0D, nullptr, "100GAUI-2 C2M (Annex 135G)"},
    {0x0E, nullptr, "200GAUI-8 C2M (Annex 120C)"},
    {0x0F, nullptr, "200GAUI-4 C2M (Annex 120E)"},
    {0x10, nullptr, "400GAUI-16 C2M (Annex 120C)"},
    {0x11, nullptr, "400GAUI-8 C2M (Annex 120E)"},
    {0x13, nullptr, "10GBASE-CX4 (Cl. 54)"},
    {0x14, "25gbase_cr_ca_25g_l", "25GBASE-CR CA-25G-L (Cl. 110)"},
    {0x15, "25gbase_cr_ca_25g_s", "25GBASE-CR or 25GBASE-CR-S CA-25G-S (Cl. 110)"},
    {0x16, "25gbase_cr_ca_25g_n", "25GBASE-CR or 25GBASE-CR-S CA-25G-N (Cl. 110)"},
    {0x17, nullptr, "40GBASE-CR4 (Cl. 85)"},
    {0x18, nullptr, "50GBASE-CR (Cl. 126)"},
    {0x19, nullptr, "100GBASE-CR10 (Cl. 85)"},
    {0x1A, nullptr, "100GBASE-CR4 (Cl. 92)"},
    {0x1B, nullptr, "100GBASE-CR2 (Cl. 136)"},
    {0x1C, nullptr, "200GBASE-CR4 (Cl. 136)"},
    {0x1D, nullptr, "400G CR8"},
    {0x1E, nullptr, "1000BASE-T (Cl. 40)"},
    {0x1F, nullptr, "2.5GBASE-T (Cl. 126)"},
    {0x20, nullptr, "5GBASE-T (Cl. 126)"},
    {0x21, nullptr, "10GBASE-T (Cl. 55)"},
    {0x22, nullptr, "25GBASE-T (Cl. 113)"},
    {0x23, nullptr, "40GBASE-T (Cl. 113)"},
    {0x24, nullptr, "50GBASE-T"},
    {0x25, nullptr, "8GFC (FC-PI-4)"},
    {0x26, nullptr, "10GFC"},
    {0x27, nullptr, "16GFC (FC-PI-5)"},
    {0x28, nullptr, "32GFC (FC-PI-6)"},
    {0x29, nullptr, "64GFC (FC-PI-7)"},
    {0x2A, nullptr, "128GFC (FC-PI-6P)"},
    {0x2B, nullptr, "256GFC (FC-PI-7P)"},
    {0x2C, nullptr, "IB SDR"},
    {0x2D, nullptr, "IB DDR"},
    {0x2E, nullptr, "IB QDR"},
    {0x2F, nullptr, "IB FDR"},
    {0x30, nullptr, "IB EDR"},
    {0x31, nullptr, "IB HDR"},
    {0x32, nullptr, "IB NDR"},
    {0x33, nullptr, "E.96 (CPRI)"},
    {0x34, nullptr, "E.99 (CPRI)"},
    {0x35, nullptr, "E.119 (CPRI)"},
    {0x36, nullptr, "E.238 (CPRI)"},
    {0x37, nullptr, "OTL3.4 (G.709)"},
    {0x38, nullptr, "OTL4.10 (G.709)"},
    {0x39, nullptr, "OTL4.4 (G.709)"},
    {0x3A, nullptr, "OTLC.4 (G.709.1)"},
    {0x3B, nullptr, "FOIC1.4 (G.709.1)"},
    {0x3C, nullptr, "FOIC1.2 (G.709.1)"},
    {0x3D, nullptr, "FOIC2.8 (G.709.1)"},
    {0x3E, nullptr, "FOIC2.4 (G.709.1)"},
    {0x3F, nullptr, "FOIC4.16 (G.709.1)"},
    {0x40, nullptr, "FOIC4.8 (G.709.1)"},
    {0x41, "caui_4_c2m_no_fec", "CAUI-4 C2M (Annex 83E) without FEC"},
    {0x42, "caui_4_c2m_rs_fec", "CAUI-4 C2M (Annex 83E) with RS(528,514) FEC"},
    {0x43, "50gbase_cr2_rs_fec", "50GBASE-CR2 (ETC) with RS(528,514) FEC"},
    {0x44, "50gbase_cr2_firecode_fec", "50GBASE-CR2 (ETC) with Firecode FEC"},
    {0x45, "50gbase_cr2_no_fec", "50GBASE-CR2 (ETC) without FEC"},
    {0x46, nullptr, "100GBASE-CR1 (Cl. 162)"},
    {0x47, nullptr, "200GBASE-CR2 (Cl. 162)"},
    {0x48, nullptr, "400GBASE-CR4 (Cl. 162)"},
    {0x49, "800gbase_cr8", "800G-ETC-CR8 / 800GBASE-CR8"},
    {0x4B, nullptr, "100GAUI-1-S C2M (Annex 120G)"},
    {0x4C, nullptr, "100GAUI-1-L C2M (Annex 120G)"},
    {0x4D, nullptr, "200GAUI-2-S C2M (Annex 120G)"},
    {0x4E, nullptr, "200GAUI-2-L C2M (Annex 120G)"},
    {0x4F, nullptr, "400GAUI-4-S C2M (Annex 120G)"},
    {0x50, nullptr, "400GAUI-4-L C2M (Annex 120G)"},
    {0x51, nullptr, "800GAUI-8 S C2M"},
    {0x52, nullptr, "800GAUI-8 L C2M"},
    {0x55, nullptr, "1.6TAUI-16-S C2M"},
    {0x56, nullptr, "1.6TAUI-16-L C2M"},
    {0x57, nullptr, "800GBASE-CR4 (Cl. 179)"},
    {0x58, nullptr, "1.6TBASE-CR8 (Cl. 179)"},
    {0x80, nullptr, "200GAUI-1 C2M (Annex 176E)"},
    {0x81, nullptr, "400GAUI-2 C2M (Annex 176E)"},
    {0x82, nullptr, "800GAUI-4 C2M (Annex 176E)"},
    {0x83, nullptr, "1.6TAUI-8 C2M (Annex 176E)"},
};

// SFF-8024 table 4-6: multimode fibre media interfaces.
constexpr CodeName kMediaMmf[] = {
    {0x00, "undefined", "Undefined"},
    {0x01, nullptr, "10GBASE-SW (Cl. 52)"},
    {0x02, nullptr, "10GBASE-SR (Cl. 52)"},
    {0x03, nullptr, "25GBASE-SR (Cl. 112)"},
    {0x04, nullptr, "40GBASE-SR4 (Cl. 86)"},
    {0x05, nullptr, "40GE SWDM4 MSA"},
    {0x06, nullptr, "40GE BiDi"},
    {0x07, nullptr, "50GBASE-SR (Cl. 138)"},
    {0x08, nullptr, "100GBASE-SR10 (Cl. 86)"},
    {0x09, nullptr, "100GBASE-SR4 (Cl. 95)"},
    {0x0A, nullptr, "100GE SWDM4 MSA"},
    {0x0B, nullptr, "100GE BiDi"},
    {0x0C, nullptr, "100GBASE-SR2 (Cl. 138)"},
    {0x0D, "100gbase_sr1", "100G-SR / 100GBASE-SR1 (Cl. 167)"},
    {0x0E, nullptr, "200GBASE-SR4 (Cl. 138)"},
    {0x0F, nullptr, "400GBASE-SR16 (Cl. 123)"},
    {0x10, nullptr, "400GBASE-SR8 (Cl. 138)"},
    {0x11, "400gbase_sr4", "400G-SR4 / 400GBASE-SR4 (Cl. 167)"},
    {0x12, "800gbase_sr8", "800G-SR8 / 800GBASE-SR8"},
    {0x13, nullptr, "8GFC-MM (FC-PI-4)"},
    {0x14, nullptr, "10GFC-MM"},
    {0x15, nullptr, "16GFC-MM (FC-PI-5)"},
    {0x16, nullptr, "32GFC-MM (FC-PI-6)"},
    {0x17, nullptr, "64GFC-MM (FC-PI-7)"},
    {0x18, nullptr, "128GFC-MM4 (FC-PI-6P)"},
    {0x19, nullptr, "256GFC-MM4 (FC-PI-7P)"},
    {0x1A, "400gbase_sr4_2", "400GBASE-SR4.2 (Cl. 150, 400GE BiDi)"},
    {0x1D, nullptr, "100GBASE-VR1"},
    {0x1F, nullptr, "400GBASE-VR4"},
    {0x20, nullptr, "800GBASE-VR8"},
};

// SFF-8024 table 4-7: single-mode fibre media interfaces.
constexpr CodeName kMediaSmf[] = {
    {0x00, "undefined", "Undefined"},
    {0x01, nullptr, "10GBASE-LW (Cl. 52)"},
    {0x02, nullptr, "10GBASE-EW (Cl. 52)"},
    {0x03, nullptr, "10G-ZW"},
    {0x04, nullptr, "10GBASE-LR (Cl. 52)"},
    {0x05, nullptr, "10GBASE-ER (Cl. 52)"},
    {0x06, nullptr, "10G-ZR"},
    {0x07, nullptr, "25GBASE-LR (Cl. 114)"},
    {0x08, nullptr, "25GBASE-ER (Cl. 114)"},
    {0x09, nullptr, "40GBASE-LR4 (Cl. 87)"},
    {0x0A, nullptr, "40GBASE-FR (Cl. 89)"},
    {0x0B, nullptr, "50GBASE-FR (Cl. 139)"},
    {0x0C, nullptr, "50GBASE-LR (Cl. 139)"},
    {0x0D, nullptr, "100GBASE-LR4 (Cl. 88)"},
    {0x0E, nullptr, "100GBASE-ER4 (Cl. 88)"},
    {0x0F, nullptr, "100G PSM4 MSA"},
    {0x10, nullptr, "100G CWDM4 MSA"},
    {0x11, nullptr, "100G 4WDM-10 MSA"},
    {0x12, nullptr, "100G 4WDM-20 MSA"},
    {0x13, nullptr, "100G 4WDM-40 MSA"},
    {0x14, nullptr, "100GBASE-DR (Cl. 140)"},
    {0x15, "100gbase_fr1", "100G-FR / 100GBASE-FR1 (Cl. 140)"},
    {0x16, "100gbase_lr1", "100G-LR / 100GBASE-LR1 (Cl. 140)"},
    {0x17, nullptr, "200GBASE-DR4 (Cl. 121)"},
    {0x18, nullptr, "200GBASE-FR4 (Cl. 122)"},
    {0x19, nullptr, "200GBASE-LR4 (Cl. 122)"},
    {0x1A, nullptr, "400GBASE-FR8 (Cl. 122)"},
    {0x1B, nullptr, "400GBASE-LR8 (Cl. 122)"},
    {0x1C, nullptr, "400GBASE-DR4 (Cl. 124)"},
    {0x1D, "400gbase_fr4", "400G-FR4 / 400GBASE-FR4 (Cl. 151)"},
    {0x1E, nullptr, "400G-LR4-10"},
    {0x1F, nullptr, "8GFC-SM (FC-PI-4)"},
    {0x20, nullptr, "10GFC-SM"},
    {0x21, nullptr, "16GFC-SM (FC-PI-5)"},
    {0x22, nullptr, "32GFC-SM (FC-PI-6)"},
    {0x23, nullptr, "64GFC-SM (FC-PI-7)"},
    {0x24, nullptr, "128GFC-PSM4 (FC-PI-6P)"},
    {0x25, nullptr, "256GFC-PSM4 (FC-PI-7P)"},
    {0x26, nullptr, "128GFC-CWDM4 (FC-PI-6P)"},
    {0x27, nullptr, "256GFC-CWDM4 (FC-PI-7P)"},
    {0x2C, nullptr, "4I1-9D1F (G.959.1)"},
    {0x2D, nullptr, "4L1-9C1F (G.959.1)"},
    {0x2E, nullptr, "4L1-9D1F (G.959.1)"},
    {0x2F, nullptr, "C4S1-9D1F (G.695)"},
    {0x30, nullptr, "C4S1-4D1F (G.695)"},
    {0x31, nullptr, "4I1-4D1F (G.959.1)"},
    {0x32, nullptr, "8R1-4D1F (G.959.1)"},
    {0x33, nullptr, "8I1-4D1F (G.959.1)"},
    {0x38, nullptr, "10G-SR"},
    {0x39, nullptr, "10G-LR"},
    {0x3A, nullptr, "25G-SR"},
    {0x3B, nullptr, "25G-LR"},
    {0x3C, nullptr, "10G-LR-BiDi"},
    {0x3D, nullptr, "25G-LR-BiDi"},
    {0x3E, "400zr_dwdm_amplified", "400ZR, DWDM, amplified"},
    {0x3F, "400zr_single_wavelength", "400ZR, single wavelength, unamplified"},
    {0x46, nullptr, "ZR400-OFEC-16QAM"},
    {0x47, nullptr, "ZR300-OFEC-8QAM"},
    {0x48, nullptr, "ZR200-OFEC-QPSK"},
    {0x49, nullptr, "ZR100-OFEC-QPSK"},
};

// SFF-8024 tables 4-8, 4-9 and 4-10.
constexpr CodeName kMediaPassiveCopper[] = {
    {0x00, "undefined", "Undefined"},
    {0x01, "copper_cable", "Copper cable"},
    {0x02, "passive_loopback", "Passive loopback module"},
    {0xBF, "passive_loopback", "Passive loopback module"},
};
// Code 0xBF also appears in the passive copper table with a different meaning, so the media type
// has to be settled before the code is read. The bit error rate is part of the keys because it is
// what tells rows 0x01 to 0x04 apart. Unlike the passive table, which gives 0x02 and 0xBF one key,
// each row here has its own.
constexpr CodeName kMediaActiveCable[] = {
    {0x00, "undefined", "Undefined"},
    {0x01, "active_cable_ber_1e_12", "Active cable assembly, BER < 10^-12"},
    {0x02, "active_cable_ber_5e_5", "Active cable assembly, BER < 5x10^-5"},
    {0x03, "active_cable_ber_2_6e_4", "Active cable assembly, BER < 2.6x10^-4"},
    {0x04, "active_cable_ber_1e_6", "Active cable assembly, BER < 10^-6"},
    {0xBF, "active_loopback", "Active loopback module"},
};
// Apart from 0x00, the keys come from machineKey, which drops the clause number in brackets: 0x02
// gives "2_5gbase_t" and 0x04 gives "10gbase_t". The first of these is also the explicit key of
// row 0x1E in the extended compliance table, so a rewording here would break that match.
constexpr CodeName kMediaBaseT[] = {
    {0x00, "undefined", "Undefined"},        {0x01, nullptr, "1000BASE-T (Cl. 40)"},
    {0x02, nullptr, "2.5GBASE-T (Cl. 126)"}, {0x03, nullptr, "5GBASE-T (Cl. 126)"},
    {0x04, nullptr, "10GBASE-T (Cl. 55)"},
};

// CMIS page 00h byte 212; SFF-8636 byte 147 uses the first sixteen in its upper nibble.
constexpr CodeName kTransmitterTechnology[] = {
    {0x00, "vcsel_850nm", "850 nm VCSEL"},
    {0x01, "vcsel_1310nm", "1310 nm VCSEL"},
    {0x02, "vcsel_1550nm", "1550 nm VCSEL"},
    {0x03, "fp_1310nm", "1310 nm FP"},
    {0x04, "dfb_1310nm", "1310 nm DFB"},
    {0x05, "dfb_1550nm", "1550 nm DFB"},
    {0x06, "eml_1310nm", "1310 nm EML"},
    {0x07, "eml_1550nm", "1550 nm EML"},
    {0x08, "other", "Others/Undefined"},
    {0x09, "dfb_1490nm", "1490 nm DFB"},
    {0x0A, "copper_unequalized", "Copper cable, unequalized"},
    {0x0B, "copper_passive_equalized", "Copper cable, passive equalized"},
    {0x0C, "copper_near_far_limiting", "Copper cable, near and far end limiting active equalizers"},
    {0x0D, "copper_far_limiting", "Copper cable, far end limiting active equalizers"},
    {0x0E, "copper_near_limiting", "Copper cable, near end limiting active equalizers"},
    {0x0F, "copper_linear", "Copper cable, linear active equalizers"},
    {0x10, "tunable_c_band", "C-band tunable laser"},
    {0x11, "tunable_l_band", "L-band tunable laser"},
    {0x12, "copper_near_far_linear", "Copper cable, near and far end linear active equalizers"},
    {0x13, "copper_far_linear", "Copper cable, far end linear active equalizers"},
    {0x14, "copper_near_linear", "Copper cable, near end linear active equalizers"},
};

// SFF-8472 A0h byte 1.
constexpr CodeName kSff8472ExtendedIdentifier[] = {
    {0x00, "not_specified", "GBIC not specified / not MOD_DEF compliant"},
    {0x01, "mod_def_1", "GBIC compliant with MOD_DEF 1"},
    {0x02, "mod_def_2", "GBIC compliant with MOD_DEF 2"},
    {0x03, "mod_def_3", "GBIC compliant with MOD_DEF 3"},
    {0x04, "two_wire_id", "GBIC/SFP function is defined by two-wire interface ID only"},
    {0x05, "mod_def_5", "GBIC compliant with MOD_DEF 5"},
    {0x06, "mod_def_6", "GBIC compliant with MOD_DEF 6"},
    {0x07, "mod_def_7", "GBIC compliant with MOD_DEF 7"},
};

// SFF-8472 A0h byte 13.
constexpr CodeName kSff8472RateIdentifier[] = {
    {0x00, "unspecified", "unspecified"},
    {0x01, "sff8079", "4/2/1G Rate_Select & AS0/AS1 (SFF-8079)"},
    {0x02, "8g_rx_only", "8/4/2G Rx Rate_Select only"},
    {0x03, "8g_rx_tx", "8/4/2G Independent Rx & Tx Rate_Select"},
    {0x04, "8g_tx_only", "8/4/2G Tx Rate_Select only"},
};

// SFF-8472 A0h byte 94, the revision of SFF-8472 the module follows.
constexpr CodeName kSff8472Compliance[] = {
    {0x00, "none", "diagnostics not included"},
    {0x01, "sff8472_rev_9_3", "SFF-8472 Rev 9.3"},
    {0x02, "sff8472_rev_9_5", "SFF-8472 Rev 9.5"},
    {0x03, "sff8472_rev_10_2", "SFF-8472 Rev 10.2"},
    {0x04, "sff8472_rev_10_4", "SFF-8472 Rev 10.4"},
    {0x05, "sff8472_rev_11_0", "SFF-8472 Rev 11.0"},
    {0x06, "sff8472_rev_11_3", "SFF-8472 Rev 11.3"},
    {0x07, "sff8472_rev_11_4", "SFF-8472 Rev 11.4"},
    {0x08, "sff8472_rev_12_3", "SFF-8472 Rev 12.3"},
    {0x09, "sff8472_rev_12_4", "SFF-8472 Rev 12.4"},
};

// SFF-8472 A0h byte 60 of cable assemblies.
constexpr CodeName kSff8472PassiveCable[] = {
    {0x00, "unspecified", "unspecified"},
    {0x01, "sff8431_appendix_e", "SFF-8431 appendix E"},
};
// The first two rows repeat the passive cable table, but 0x04 is listed only for active cables. A
// caller therefore has to know the cable type first: the same byte value 0x04 is a match here and
// unlisted in the passive table.
constexpr CodeName kSff8472ActiveCable[] = {
    {0x00, "unspecified", "unspecified"},
    {0x01, "sff8431_appendix_e", "SFF-8431 appendix E"},
    {0x04, "sff8431_limiting", "SFF-8431 limiting"},
};

// SFF-8472 A0h bytes 3-10: the transceiver compliance codes.
constexpr BitName kSff8472Transceiver[] = {
    {3, 7, "10gbase_er", "10G Ethernet: 10G Base-ER"},
    {3, 6, "10gbase_lrm", "10G Ethernet: 10G Base-LRM"},
    {3, 5, "10gbase_lr", "10G Ethernet: 10G Base-LR"},
    {3, 4, "10gbase_sr", "10G Ethernet: 10G Base-SR"},
    {3, 3, "infiniband_1x_sx", "Infiniband: 1X SX"},
    {3, 2, "infiniband_1x_lx", "Infiniband: 1X LX"},
    {3, 1, "infiniband_1x_copper_active", "Infiniband: 1X Copper Active"},
    {3, 0, "infiniband_1x_copper_passive", "Infiniband: 1X Copper Passive"},
    {4, 7, "escon_mmf_1310nm_led", "ESCON: ESCON MMF, 1310nm LED"},
    {4, 6, "escon_smf_1310nm_laser", "ESCON: ESCON SMF, 1310nm Laser"},
    {4, 5, "oc192_sr", "SONET: OC-192, short reach"},
    {4, 4, "sonet_reach_bit_1", "SONET: SONET reach specifier bit 1"},
    {4, 3, "sonet_reach_bit_2", "SONET: SONET reach specifier bit 2"},
    {4, 2, "oc48_lr", "SONET: OC-48, long reach"},
    {4, 1, "oc48_ir", "SONET: OC-48, intermediate reach"},
    {4, 0, "oc48_sr", "SONET: OC-48, short reach"},
    {5, 6, "oc12_sm_lr", "SONET: OC-12, single mode, long reach"},
    {5, 5, "oc12_sm_ir", "SONET: OC-12, single mode, inter. reach"},
    {5, 4, "oc12_sr", "SONET: OC-12, short reach"},
    {5, 2, "oc3_sm_lr", "SONET: OC-3, single mode, long reach"},
    {5, 1, "oc3_sm_ir", "SONET: OC-3, single mode, inter. reach"},
    {5, 0, "oc3_sr", "SONET: OC-3, short reach"},
    {6, 7, "base_px", "Ethernet: BASE-PX"},
    {6, 6, "base_bx10", "Ethernet: BASE-BX10"},
    {6, 5, "100base_fx", "Ethernet: 100BASE-FX"},
    {6, 4, "100base_lx", "Ethernet: 100BASE-LX/LX10"},
    {6, 3, "1000base_t", "Ethernet: 1000BASE-T"},
    {6, 2, "1000base_cx", "Ethernet: 1000BASE-CX"},
    {6, 1, "1000base_lx", "Ethernet: 1000BASE-LX"},
    {6, 0, "1000base_sx", "Ethernet: 1000BASE-SX"},
    {7, 7, "fc_very_long_distance", "FC: very long distance (V)"},
    {7, 6, "fc_short_distance", "FC: short distance (S)"},
    {7, 5, "fc_intermediate_distance", "FC: intermediate distance (I)"},
    {7, 4, "fc_long_distance", "FC: long distance (L)"},
    {7, 3, "fc_medium_distance", "FC: medium distance (M)"},
    {7, 2, "fc_shortwave_linear_rx", "FC: Shortwave laser, linear Rx (SA)"},
    {7, 1, "fc_longwave_lc", "FC: Longwave laser (LC)"},
    {7, 0, "fc_electrical_inter_enclosure", "FC: Electrical inter-enclosure (EL)"},
    {8, 7, "fc_electrical_intra_enclosure", "FC: Electrical intra-enclosure (EL)"},
    {8, 6, "fc_shortwave_without_ofc", "FC: Shortwave laser w/o OFC (SN)"},
    {8, 5, "fc_shortwave_with_ofc", "FC: Shortwave laser with OFC (SL)"},
    {8, 4, "fc_longwave_ll", "FC: Longwave laser (LL)"},
    {8, 3, "active_cable", "Active Cable"},
    {8, 2, "passive_cable", "Passive Cable"},
    {8, 1, "fc_copper_base_t", "FC: Copper FC-BaseT"},
    {9, 7, "fc_twin_axial_pair", "FC: Twin Axial Pair (TW)"},
    {9, 6, "fc_twisted_pair", "FC: Twisted Pair (TP)"},
    {9, 5, "fc_miniature_coax", "FC: Miniature Coax (MI)"},
    {9, 4, "fc_video_coax", "FC: Video Coax (TV)"},
    {9, 3, "fc_multimode_62_5um", "FC: Multimode, 62.5um (M6)"},
    {9, 2, "fc_multimode_50um", "FC: Multimode, 50um (M5)"},
    {9, 0, "fc_single_mode", "FC: Single Mode (SM)"},
    {10, 7, "fc_1200_mbytes", "FC: 1200 MBytes/sec"},
    {10, 6, "fc_800_mbytes", "FC: 800 MBytes/sec"},
    {10, 5, "fc_1600_mbytes", "FC: 1600 MBytes/sec"},
    {10, 4, "fc_400_mbytes", "FC: 400 MBytes/sec"},
    {10, 3, "fc_3200_mbytes", "FC: 3200 MBytes/sec"},
    {10, 2, "fc_200_mbytes", "FC: 200 MBytes/sec"},
    {10, 0, "fc_100_mbytes", "FC: 100 MBytes/sec"},
};

// SFF-8472 A0h bytes 64-65, in the order they are shown.
constexpr BitName kSff8472Options[] = {
    {65, 1, "rx_los", "RX_LOS implemented"},
    {65, 2, "rx_los_inverted", "RX_LOS implemented, inverted"},
    {65, 3, "tx_fault", "TX_FAULT implemented"},
    {65, 4, "tx_disable", "TX_DISABLE implemented"},
    {65, 5, "rate_select", "RATE_SELECT implemented"},
    {65, 6, "tunable_transmitter", "Tunable transmitter technology"},
    {65, 7, "receiver_decision_threshold", "Receiver decision threshold implemented"},
    {64, 0, "linear_receiver_output", "Linear receiver output implemented"},
    {64, 1, "power_level_2", "Power level 2 requirement"},
    {64, 2, "cooled_transceiver", "Cooled transceiver implemented"},
    {64, 3, "retimer_or_cdr", "Retimer or CDR implemented"},
    {64, 4, "paging", "Paging implemented"},
    {64, 5, "power_level_3", "Power level 3 requirement"},
};

// SFF-8472 A0h byte 93.
constexpr BitName kSff8472EnhancedOptions[] = {
    {93, 7, "alarm_warning_flags", "Alarm/warning flags implemented"},
    {93, 6, "soft_tx_disable", "Soft TX_DISABLE control and monitoring implemented"},
    {93, 5, "soft_tx_fault", "Soft TX_FAULT monitoring implemented"},
    {93, 4, "soft_rx_los", "Soft RX_LOS monitoring implemented"},
    {93, 3, "soft_rate_select", "Soft RATE_SELECT control and monitoring implemented"},
    {93, 2, "application_select", "Application Select control (SFF-8079) implemented"},
    {93, 1, "soft_rate_select_sff8431", "Soft Rate Select control (SFF-8431) implemented"},
};

// SFF-8636 lower byte 1.
constexpr CodeName kSff8636Revision[] = {
    {0x00, "not_specified", "Revision not specified"},
    {0x01, "sff8436_rev_4_8", "SFF-8436 Rev 4.8 or earlier"},
    {0x02, "sff8436_rev_4_8_with_8636_bytes",
     "SFF-8436 Rev 4.8 or earlier, with SFF-8636 bytes 186-189"},
    {0x03, "sff8636_rev_1_3", "SFF-8636 Rev 1.3 or earlier"},
    {0x04, "sff8636_rev_1_4", "SFF-8636 Rev 1.4"},
    {0x05, "sff8636_rev_1_5", "SFF-8636 Rev 1.5"},
    {0x06, "sff8636_rev_2_0", "SFF-8636 Rev 2.0"},
    {0x07, "sff8636_rev_2_5", "SFF-8636 Rev 2.5/2.6/2.7"},
    {0x08, "sff8636_rev_2_8", "SFF-8636 Rev 2.8/2.9/2.10"},
};

// SFF-8636 page 00h bytes 131-138 (131 bit 7 points to byte 192).
constexpr BitName kSff8636Transceiver[] = {
    {131, 6, "10gbase_lrm", "10G Ethernet: 10G Base-LRM"},
    {131, 5, "10gbase_lr", "10G Ethernet: 10G Base-LR"},
    {131, 4, "10gbase_sr", "10G Ethernet: 10G Base-SR"},
    {131, 3, "40gbase_cr4", "40G Ethernet: 40G Base-CR4"},
    {131, 2, "40gbase_sr4", "40G Ethernet: 40G Base-SR4"},
    {131, 1, "40gbase_lr4", "40G Ethernet: 40G Base-LR4"},
    {131, 0, "40g_active_cable", "40G Ethernet: 40G Active Cable (XLPPI)"},
    {132, 3, "40g_otn", "40G OTN (OTU3B/OTU3C)"},
    {132, 2, "oc48_lr", "SONET: OC-48, long reach"},
    {132, 1, "oc48_ir", "SONET: OC-48, intermediate reach"},
    {132, 0, "oc48_sr", "SONET: OC-48, short reach"},
    {133, 7, "sas_24g", "SAS 24.0G"},
    {133, 6, "sas_12g", "SAS 12.0G"},
    {133, 5, "sas_6g", "SAS 6.0G"},
    {133, 4, "sas_3g", "SAS 3.0G"},
    {134, 3, "1000base_t", "Ethernet: 1000BASE-T"},
    {134, 2, "1000base_cx", "Ethernet: 1000BASE-CX"},
    {134, 1, "1000base_lx", "Ethernet: 1000BASE-LX"},
    {134, 0, "1000base_sx", "Ethernet: 1000BASE-SX"},
    {135, 7, "fc_very_long_distance", "FC: very long distance (V)"},
    {135, 6, "fc_short_distance", "FC: short distance (S)"},
    {135, 5, "fc_intermediate_distance", "FC: intermediate distance (I)"},
    {135, 4, "fc_long_distance", "FC: long distance (L)"},
    {135, 3, "fc_medium_distance", "FC: medium distance (M)"},
    {135, 1, "fc_longwave_lc", "FC: Longwave laser (LC)"},
    {135, 0, "fc_electrical_inter_enclosure", "FC: Electrical inter-enclosure (EL)"},
    {136, 7, "fc_electrical_intra_enclosure", "FC: Electrical intra-enclosure (EL)"},
    {136, 6, "fc_shortwave_without_ofc", "FC: Shortwave laser w/o OFC (SN)"},
    {136, 5, "fc_shortwave_with_ofc", "FC: Shortwave laser with OFC (SL)"},
    {136, 4, "fc_longwave_ll", "FC: Longwave laser (LL)"},
    {137, 7, "fc_twin_axial_pair", "FC: Twin Axial Pair (TW)"},
    {137, 6, "fc_twisted_pair", "FC: Twisted Pair (TP)"},
    {137, 5, "fc_miniature_coax", "FC: Miniature Coax (MI)"},
    {137, 4, "fc_video_coax", "FC: Video Coax (TV)"},
    {137, 3, "fc_multimode_62_5um", "FC: Multimode, 62.5um (M6)"},
    {137, 2, "fc_multimode_50um", "FC: Multimode, 50um (M5)"},
    {137, 1, "fc_multimode_50um_om3", "FC: Multimode, 50um (OM3)"},
    {137, 0, "fc_single_mode", "FC: Single Mode (SM)"},
    {138, 7, "fc_1200_mbytes", "FC: 1200 MBytes/sec"},
    {138, 6, "fc_800_mbytes", "FC: 800 MBytes/sec"},
    {138, 5, "fc_1600_mbytes", "FC: 1600 MBytes/sec"},
    {138, 4, "fc_400_mbytes", "FC: 400 MBytes/sec"},
    {138, 3, "fc_3200_mbytes", "FC: 3200 MBytes/sec"},
    {138, 2, "fc_200_mbytes", "FC: 200 MBytes/sec"},
    {138, 0, "fc_100_mbytes", "FC: 100 MBytes/sec"},
};

// SFF-8636 page 00h bytes 194 and 195.
constexpr BitName kSff8636Options[] = {
    {194, 7, "tx_cdr_control", "Tx CDR on/off control implemented"},
    {194, 6, "rx_cdr_control", "Rx CDR on/off control implemented"},
    {194, 5, "tx_cdr_lol_flag", "Tx CDR loss of lock flag implemented"},
    {194, 4, "rx_cdr_lol_flag", "Rx CDR loss of lock flag implemented"},
    {194, 3, "rx_squelch_disable", "Rx squelch disable implemented"},
    {194, 2, "rx_output_disable", "Rx output disable implemented"},
    {194, 1, "tx_squelch_disable", "Tx squelch disable implemented"},
    {194, 0, "tx_squelch", "Tx squelch implemented"},
    {195, 7, "page_02h", "Memory page 02h provided"},
    {195, 6, "page_01h", "Memory page 01h provided"},
    {195, 5, "rate_select", "Rate select implemented"},
    {195, 4, "tx_disable", "Tx_DISABLE implemented"},
    {195, 3, "tx_fault", "Tx_FAULT implemented"},
    {195, 2, "tx_squelch_pave", "Tx squelch reduces Pave"},
    {195, 1, "tx_los", "Tx loss of signal implemented"},
    {195, 0, "pages_20h_21h", "Pages 20h-21h implemented"},
};

// CMIS lower byte 3 bits 3-1.
constexpr CodeName kCmisModuleState[] = {
    {0x1, "module_low_pwr", "ModuleLowPwr"}, {0x2, "module_pwr_up", "ModulePwrUp"},
    {0x3, "module_ready", "ModuleReady"},    {0x4, "module_pwr_dn", "ModulePwrDn"},
    {0x5, "module_fault", "ModuleFault"},
};

// CMIS lower byte 85.
constexpr CodeName kCmisMediaType[] = {
    {0x00, "undefined", "Undefined"},
    {0x01, "mmf", "Multimode fiber (MMF)"},
    {0x02, "smf", "Single-mode fiber (SMF)"},
    {0x03, "passive_copper", "Passive copper cable"},
    {0x04, "active_cable", "Active cable assembly"},
    {0x05, "base_t", "BASE-T"},
};

// CMIS lower byte 41, valid in ModuleFault.
constexpr CodeName kCmisModuleFaultCause[] = {
    {0x00, "none", "No fault detected / not supported"},
    {0x01, "tec_runaway", "TEC runaway"},
    {0x02, "data_memory_corrupted", "Data memory corrupted"},
    {0x03, "program_memory_corrupted", "Program memory corrupted"},
};

// CMIS page 11h bytes 128-131, a nibble per lane.
constexpr CodeName kCmisDataPathState[] = {
    {0x1, "dp_deactivated", "DPDeactivated"}, {0x2, "dp_init", "DPInit"},
    {0x3, "dp_deinit", "DPDeinit"},           {0x4, "dp_activated", "DPActivated"},
    {0x5, "dp_tx_turn_on", "DPTxTurnOn"},     {0x6, "dp_tx_turn_off", "DPTxTurnOff"},
    {0x7, "dp_initialized", "DPInitialized"},
};

} // namespace

namespace Tables {
// A const object at namespace scope has internal linkage unless an extern declaration is already
// visible, so the header has to be included above for other source files to reach these objects.
// The second value is the vendor threshold used by lookup. Identifier 0x11 gives "qsfp28", 0x21 is
// unlisted and gives "unknown", and 0x85 gives "vendor_specific".
const CodeTable identifier{kIdentifier, 0x80};
// Uses the same threshold as the identifiers. The rows jump from 0x0D to 0x20, and a code in that
// hole, such as 0x10, is reported as unknown because it lies below 0x80.
const CodeTable connector{kConnector, 0x80};
// Tables given without a second value take the type's default threshold. Give one explicitly when
// a code space has a vendor range, or lookup cannot tell vendor codes from reserved ones.
const CodeTable encodingSff8472{kEncodingSff8472};
// Kept apart from the table above because codes 4 to 6 are numbered differently; the caller has to
// choose by the memory map the module uses.
const CodeTable encodingSff8636{kEncodingSff8636};
// Every row has an explicit key, because many names describe several uses. Row 0x02 would
// otherwise derive "100gbase_sr4_or_25gbase_sr" instead of "100gbase_sr4". Rows 0x28 and 0x29 both
// begin with 100GBASE-SR1, and their keys keep them distinct.
const CodeTable extendedCompliance{kExtendedCompliance};
// Most keys are derived, for example "caui_4_c2m" for 0x0B. Explicit keys mainly shorten long
// names: 0x42 would derive "caui_4_c2m_with_rs_fec" where the row sets "caui_4_c2m_rs_fec", and
// 0x49 would join both of its alternative names into one key.
const CodeTable hostInterface{kHostInterface};
// Row 0x0D names two alternatives, and its explicit key picks the second, "100gbase_sr1"; the
// derived one would be "100g_sr_100gbase_sr1". Give a new row of that form a key of its own too.
const CodeTable mediaMmf{kMediaMmf};
// Codes overlap with the multimode table but mean other things: 0x09 is 40GBASE-LR4 here and
// 100GBASE-SR4 there. The explicit key of 0x3F leaves out "unamplified", which a derived key would
// include.
const CodeTable mediaSmf{kMediaSmf};
// Rows 0x02 and 0xBF share one key and name, so a result cannot be turned back into the code that
// produced it. Keep the raw byte if it is needed later.
const CodeTable mediaPassiveCopper{kMediaPassiveCopper};
// Read with the passive table, code 0xBF would report "passive_loopback" instead of
// "active_loopback", and both count as listed.
const CodeTable mediaActiveCable{kMediaActiveCable};
const CodeTable mediaBaseT{kMediaBaseT};
// CMIS passes the whole byte, while SFF-8636 callers must shift the upper nibble down first. A
// byte 147 of 0xA4 becomes 0xA, "copper_unequalized"; passed unshifted, 0xA4 has no row. A nibble
// ends at 0xF, so rows 0x10 to 0x14 can be reached only from CMIS.
const CodeTable transmitterTechnology{kTransmitterTechnology};
const CodeTable sff8472ExtendedIdentifier{kSff8472ExtendedIdentifier};
const CodeTable sff8472RateIdentifier{kSff8472RateIdentifier};
// Code 0x00 is a listed row, so a module without diagnostics comes back as "none" with the flag
// true. Test the key or the raw code, not the flag, to learn whether diagnostics exist.
const CodeTable sff8472Compliance{kSff8472Compliance};
// The cable tables are separate because the same byte is read by cable type; code 0x04 has a row
// only in the active one.
const CodeTable sff8472PassiveCableCompliance{kSff8472PassiveCable};
const CodeTable sff8472ActiveCableCompliance{kSff8472ActiveCable};
// A BitName row holds a byte address, a bit number, a key and a name. Several bits may be set at
// once, so these are spans to walk row by row and not tables for lookup, which returns a single
// match. The bytes are addresses in the memory map, not offsets from the first row: with byte 6
// equal to 0x0A, bits 3 and 1 match "1000base_t" and "1000base_lx". Bits without a row, such as
// bit 3 of byte 5, have no name to show.
const std::span<const BitName> sff8472Transceiver{kSff8472Transceiver};
// Row order is display order, so sorting by address would change what users see: byte 65 comes
// before byte 64, with bits counting upward. Normal and inverted RX_LOS are separate bits with
// separate keys.
const std::span<const BitName> sff8472Options{kSff8472Options};
// These rows all concern byte 93 and run from bit 7 down to bit 1; bit 0 has no row.
const std::span<const BitName> sff8472EnhancedOptions{kSff8472EnhancedOptions};
// Code 0x02 differs from 0x01 only in the extra bytes it announces, so its key carries a suffix to
// keep the two apart. One code can stand for several revisions, as 0x08 does, and the key then
// names the earliest.
const CodeTable sff8636Revision{kSff8636Revision};
// Shares many keys with the SFF-8472 list at other addresses: "1000base_t" is bit 3 of byte 134
// here and bit 3 of byte 6 there. The lists are not shifted copies, though. Byte 137 bit 1 has an
// OM3 row, while the matching bit of byte 9 has none. Bit 7 of byte 131 is left out because it
// points to another byte and names no capability.
const std::span<const BitName> sff8636Transceiver{kSff8636Transceiver};
// Covers the sixteen bits of both bytes, highest bit first, unlike the SFF-8472 options. Keys such
// as "tx_disable" and "rate_select" are the same in both lists.
const std::span<const BitName> sff8636Options{kSff8636Options};
// Expects the three-bit state after shifting. A byte 3 of 0x04 gives (0x04 >> 1) & 7 = 2,
// "module_pwr_up"; the unshifted value 4 would match "module_pwr_dn" and look like a valid answer.
// State 0 has no row.
const CodeTable cmisModuleState{kCmisModuleState};
// Codes 0x01 to 0x05 must stay in step with the switch in cmisMediaTable. A media type added here
// alone would get a name but no table for its media codes.
const CodeTable cmisMediaType{kCmisMediaType};
// The cause has meaning only while the module state is 0x5. The row for 0x00 covers both "no
// fault" and "not supported", so it does not prove that the module is healthy.
const CodeTable cmisModuleFaultCause{kCmisModuleFaultCause};
// Takes one nibble at a time, so a byte has to be split before lookup: 0x41 holds state 1,
// "dp_deactivated", in the low nibble and state 4, "dp_activated", in the high one. Four bytes
// with two nibbles each describe eight lanes. A zero nibble has no row and is not reported as
// deactivated.
const CodeTable cmisDataPathState{kCmisDataPathState};
} // namespace Tables

// Chooses the table that gives a CMIS media interface code its meaning, since the code alone is
// ambiguous. Code 0x01 gives "10gbase_sw" for media type 0x01, "10gbase_lw" for 0x02,
// "copper_cable" for 0x03, "active_cable_ber_1e_12" for 0x04 and "1000base_t" for 0x05. The result
// points to an object with static storage, so the caller must not free it and can keep it while
// the program runs.
const CodeTable* cmisMediaTable(std::uint8_t mediaType) {
    switch (mediaType) {
    case 0x01:
        return &Tables::mediaMmf;
    case 0x02:
        return &Tables::mediaSmf;
    case 0x03:
        return &Tables::mediaPassiveCopper;
    case 0x04:
        return &Tables::mediaActiveCable;
    case 0x05:
        return &Tables::mediaBaseT;
    // Covers 0x00 as well, which has a name in the media type table but no media codes of its own,
    // and values without a row there.
    default:
        // The caller must test for null before passing the result on, because lookup takes its
        // table by reference and a null pointer cannot be dereferenced to make one.
        return nullptr;
    }
}

} // namespace Korvel::ModuleInfo
