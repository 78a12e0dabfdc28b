/**
 * @file module.h
 * @brief korvel module description: what a transceiver module's management memory says, in
 * words.
 *
 * Part of korvel-decode. Pure computation on bytes the caller read from the module (no I/O):
 * the caller collects them in an image, asking the library which half-page to read next, and
 * gets back one description, as JSON for scripts or as the "Field : value" lines of
 * `ethtool -m`. The command-line tool (`korvel module`, `korvel watch`) and the Python binding
 * (`Analyzer.module()`) both use it, so that they describe a module alike. Layouts: SFF-8472
 * (SFP), SFF-8636 (QSFP+, QSFP28) and CMIS (QSFP-DD, OSFP, SFP-DD), chosen by the identifier
 * byte.
 *
 * Reading a module:
 * @code
 *     korvel_module_image* image = korvel_module_image_new(KORVEL_MODULE_LAYOUT_AUTO);
 *     korvel_module_read next;
 *     while (korvel_module_next_read(image, &next) == 1) {
 *         // with KORVEL_MODULE_SELECT_BANK in next.select: write bytes 126-127 = {bank, page}
 *         // in one transfer; with only KORVEL_MODULE_SELECT_PAGE: write byte 127 = page. Read
 *         // the select back; when it does not hold what was written, the module lacks the page:
 *         //     korvel_module_image_mark_unavailable(image, a, bank, page, offset, length)
 *         // else read `length` bytes from `offset` and
 *         //     korvel_module_image_add(image, a, bank, page, offset, bytes, length)
 *         // A read that fails is marked unavailable the same way.
 *     }
 *     // put page 00h (and bank 0) back when a select was written
 *     int64_t n = korvel_module_describe(image, KORVEL_MODULE_FORMAT_JSON, 0, NULL, 0);
 *     char* text = malloc(n + 1);
 *     korvel_module_describe(image, KORVEL_MODULE_FORMAT_JSON, 0, text, n + 1);
 *     korvel_module_image_free(image);
 * @endcode
 *
 * Addresses are the 8-bit write addresses of the rest of korvel (0xA0, 0xA2); a value below
 * 0x80 is taken as a 7-bit address (0x50 is 0xA0). Offsets are those of the memory map, 0-255:
 * offsets below 128 are the lower memory of the address whatever bank and page say, 128-255 the
 * upper page chosen by bank and page (page 0 of bank 0 for the flat memories of SFF-8472).
 * Bytes never read are never described: a field whose bytes are missing is left out.
 *
 * The JSON description (an object; schemas/module.schema.json in the source tree is its
 * JSON Schema, with the command-line tool's "family" added):
 * @code{.unparsed}
 *   "layout"        "sff8472" | "sff8636" | "cmis" | "unknown"; "standard" its name
 *   "identifier"    and every other enumerated byte: {"code": n, "key": "machine_word",
 *                   "name": "the standard's words"}; unknown codes have key "unknown" (or
 *                   "vendor_specific") and name "reserved or unknown" (or "vendor specific")
 *   "revision_compliance"   the same form in every layout (key "sff8636_rev_2_8", "cmis_5_0")
 *   "vendor"        {"name", "oui" ("00:1b:21"), "part_number", "revision", "serial_number",
 *                   "date_code"[, "clei"]}
 *   identity fields of the layout: "connector", "transceiver" {"codes", "types", "extended"},
 *                   "encoding", "bit_rate_nominal_mbd" (SFF-8472) / "_mbps" (SFF-8636),
 *                   "lengths" {"smf_km", "om1_m" ... "copper_m"}, "wavelength_nm",
 *                   "options" [{"key", "name"}], "transmitter_technology", ...; CMIS also
 *                   "module_state", "power_class", "max_power_w", "media_type",
 *                   "applications" [{"apsel", "host_interface", "media_interface",
 *                   "host_lanes", "media_lanes", "host_lane_starts", "media_lane_starts"}],
 *                   "firmware" {"active", "inactive"} and "hardware_revision" as "M.m"
 *   "diagnostics"   null, or {"rx_power_kind": "average"|"oma", "temperature", "voltage",
 *                   "lanes": [{"lane": n, "bias", "tx_power", "rx_power", "tx_fault",
 *                   "tx_los", "tx_lol", "tx_adaptive_eq_fault", "rx_los", "rx_lol"}]}; each
 *                   monitor null (not monitored) or {"value", "unit" ("degC", "V", "mA",
 *                   "mW"), ["dbm",] "flags": {"high_alarm", "low_alarm", "high_warning",
 *                   "low_warning"} | null, "thresholds": the same four as numbers | null,
 *                   "state": "ok" | "high_alarm" | "high_warning" | "low_warning" |
 *                   "low_alarm" | null (no thresholds)}; lane signals null when the module
 *                   does not report them
 *   "pages"         every half in the image: {"address", "memory": "lower"|"upper", "bank",
 *                   "page", "offset", "status": "read"|"incomplete"|"unavailable"[, "hex"]}
 * @endcode
 * Numbers are rounded to the resolution of their field. Keys are never removed between
 * versions of the library; new ones may be added.
 *
 * No function keeps a pointer to caller memory after it returns or throws; all take a null
 * image and return KORVEL_MODULE_BAD_ARGUMENT (or nothing). An image is not to be used from
 * two threads at once; different images share nothing.
 */
#ifndef KORVEL_MODULE_H
#define KORVEL_MODULE_H

#include <stddef.h>
#include <stdint.h>

/** @cond KORVEL_MODULE_INTERNAL */
#if defined(_WIN32)
#if defined(KORVEL_DECODE_BUILDING)
#define KORVEL_MODULE_API __declspec(dllexport)
#else
#define KORVEL_MODULE_API __declspec(dllimport)
#endif
#else
#define KORVEL_MODULE_API __attribute__((visibility("default")))
#endif
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/** Results of the functions that return a status code. */
enum {
    KORVEL_MODULE_OK = 0,             /**< done */
    KORVEL_MODULE_BAD_ARGUMENT = -2,  /**< a null pointer, or a value out of its range */
    KORVEL_MODULE_NO_MEMORY = -3,     /**< the system gave no more memory */
    KORVEL_MODULE_TOO_MANY_PAGES = -4 /**< an image holds at most 1024 half-pages */
};

/** The layout to describe by when the identifier byte (A0h byte 0) names none that is known:
 * the instrument family's own (SFP: SFF-8472, QSFP: SFF-8636, the others: CMIS). */
enum {
    KORVEL_MODULE_LAYOUT_AUTO = 0,    /**< none: such a module is described as "unknown" */
    KORVEL_MODULE_LAYOUT_SFF8472 = 1, /**< SFF-8472 (SFP) */
    KORVEL_MODULE_LAYOUT_SFF8636 = 2, /**< SFF-8636 (QSFP+, QSFP28) */
    KORVEL_MODULE_LAYOUT_CMIS = 3     /**< CMIS (QSFP-DD, OSFP, SFP-DD) */
};

/** Forms of the description: the `format` of korvel_module_describe(). */
enum {
    KORVEL_MODULE_FORMAT_JSON = 0, /**< one JSON object and a newline */
    KORVEL_MODULE_FORMAT_TEXT = 1  /**< "Field : value" lines, as `ethtool -m` prints them */
};

/** Flags of korvel_module_describe. */
enum {
    /** Every half-page of the image too: "hex" in the JSON entries of "pages" ("--" for a byte
     * not read), an xxd-style dump after the text lines. */
    KORVEL_MODULE_WITH_PAGES = 1
};

/** The bytes read from one module, from korvel_module_image_new(); free with
 *  korvel_module_image_free(). */
typedef struct korvel_module_image korvel_module_image;

/**
 * A new, empty image.
 * @param layout a KORVEL_MODULE_LAYOUT_* value (0 to 3)
 * @return the image; null when out of memory or the layout is not one of the above
 */
KORVEL_MODULE_API korvel_module_image* korvel_module_image_new(int layout);
/**
 * Frees an image.
 * @param image from korvel_module_image_new(); null is accepted
 */
KORVEL_MODULE_API void korvel_module_image_free(korvel_module_image* image);

/**
 * Stores `count` bytes read at offsets offset .. offset + count - 1 (up to 255) of the
 * address; bank and page (0-255) apply to the offsets from 128 on. Bytes stored again replace
 * the earlier ones. A refused call (KORVEL_MODULE_BAD_ARGUMENT) leaves the image unchanged.
 * @param image the image
 * @param address 8-bit write address (0xA0, 0xA2), or a 7-bit one below 0x80; at most 0xFF
 * @param bank bank of the upper page, 0-255
 * @param page upper page, 0-255
 * @param offset first offset, 0-255
 * @param bytes the `count` bytes; may be null when `count` is 0
 * @param count bytes, at most 256 - `offset`
 * @return #KORVEL_MODULE_OK, #KORVEL_MODULE_BAD_ARGUMENT, #KORVEL_MODULE_TOO_MANY_PAGES (bytes
 *         for half-pages the image already held may have been stored) or
 *         #KORVEL_MODULE_NO_MEMORY
 */
KORVEL_MODULE_API int korvel_module_image_add(korvel_module_image* image, unsigned address,
                                              unsigned bank, unsigned page, unsigned offset,
                                              const uint8_t* bytes, size_t count);
/**
 * Records that these bytes were asked for and are not to be had (page not selectable, read
 * failed), so that korvel_module_next_read moves on; the description lists them as
 * "unavailable". Bytes stored later replace the mark; a half-page already read whole is not
 * marked.
 * @param image the image
 * @param address, bank, page, offset as for korvel_module_image_add()
 * @param count bytes, at most 256 - `offset`
 * @return as korvel_module_image_add()
 */
KORVEL_MODULE_API int korvel_module_image_mark_unavailable(korvel_module_image* image,
                                                           unsigned address, unsigned bank,
                                                           unsigned page, unsigned offset,
                                                           size_t count);
/**
 * Forgets the half-pages that hold live values (monitors, flags, module state: SFF-8472 A2h
 * 0-127, SFF-8636 lower memory, CMIS lower memory and bank 0 page 11h), so that
 * korvel_module_next_read asks for them again: for polling, as `korvel watch` does.
 * @param image the image
 * @return #KORVEL_MODULE_OK, or #KORVEL_MODULE_BAD_ARGUMENT for a null image
 */
KORVEL_MODULE_API int korvel_module_image_forget_live(korvel_module_image* image);

/** Bits of korvel_module_read::select. */
enum {
    KORVEL_MODULE_SELECT_PAGE = 1, /**< write byte 127 = page before the read */
    KORVEL_MODULE_SELECT_BANK = 2  /**< write bytes 126, 127 = bank, page in one transfer */
};

/** One read of 128 bytes, from korvel_module_next_read(). */
typedef struct korvel_module_read {
    uint8_t address; /**< 8-bit write address: 0xA0, or 0xA2 for SFF-8472 diagnostics */
    uint8_t bank;    /**< bank to select (CMIS); 0 otherwise */
    uint8_t page;    /**< upper page to select; 0 for the lower memory */
    uint8_t offset;  /**< 0 or 128 */
    uint16_t length; /**< bytes to read from offset: 128 */
    uint8_t select;  /**< KORVEL_MODULE_SELECT_* bits; 0: read as is */
} korvel_module_read;

/**
 * The next read the description needs, given what the image holds: 1 and `next` filled, or 0
 * when nothing more is needed (or the lower memory at A0h could not be read); negative on a
 * bad argument. Follows the layout: SFF-8472 A0h 0-255 then A2h 0-127 when diagnostics are
 * implemented; SFF-8636 lower, page 00h, and page 03h unless the memory is flat; CMIS lower,
 * pages 00h, 01h, 02h and page 11h of bank 0 unless the memory is flat.
 * @param image the image
 * @param next receives the read; zeroed when 0 is returned
 * @return 1, 0, or #KORVEL_MODULE_BAD_ARGUMENT for a null pointer
 */
KORVEL_MODULE_API int korvel_module_next_read(const korvel_module_image* image,
                                              korvel_module_read* next);

/**
 * Writes the description as zero-terminated text into buffer (size bytes) and returns its
 * length without the terminator; negative on error. When size is not larger than that length
 * nothing but an empty string (if size > 0) is written: call with (NULL, 0) first for the
 * exact size, then with a buffer of length + 1. The description of an unchanged image is the
 * same every time.
 * @param image the image
 * @param format #KORVEL_MODULE_FORMAT_JSON or #KORVEL_MODULE_FORMAT_TEXT
 * @param flags 0 or #KORVEL_MODULE_WITH_PAGES
 * @param buffer receives the text; may be null when `size` is 0
 * @param size bytes of `buffer`
 * @return the length (the JSON's final newline included); #KORVEL_MODULE_BAD_ARGUMENT for a
 *         null image, a null buffer with a size, or an unknown format or flag;
 *         #KORVEL_MODULE_NO_MEMORY
 */
KORVEL_MODULE_API int64_t korvel_module_describe(const korvel_module_image* image, int format,
                                                 unsigned flags, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* KORVEL_MODULE_H */
