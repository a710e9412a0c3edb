/*
 * vtl.h - public C interface of the Vantrel device library (libvtl).
 *
 * The library does two kinds of work for the flashing tool:
 *   - the device link: a serial connection to one device, with flash erase,
 *     write and read, reboot and speed changes;
 *   - the firmware image parser: reads an image file and hands out its section
 *     records, the place of the boot selection data and the layout of a
 *     combined (two-image) file.
 *
 * Conventions
 *   - Integers are 32-bit. Operations return 0 for success and any other
 *     value for failure, unless stated otherwise. Operations that create a
 *     handle return it, or -1 when they fail. -1 as a handle means "none";
 *     every operation accepts -1 and fails cleanly (or does nothing).
 *   - Device handles and parser handles are drawn from one pool, so a number
 *     names at most one object and VTL_GetMsgByHandle accepts either kind.
 *   - The library never prints except its debug trace (standard error, see
 *     VTL_SetDebugLevel). What went wrong is kept as a message per handle.
 *
 * Threads
 *   Every function may be called from any thread. Two threads may work at the
 *   same time as long as each uses its own handles; the handle tables are
 *   internally locked. One handle must not be used by two threads at once.
 *   Messages for handle -1 (failures that produced no handle, such as a failed
 *   VTL_InitHandle) are kept per calling thread.
 *
 * This header is the whole interface: another implementation of the
 * functions below can replace libvtl.so (LD_PRELOAD or LD_LIBRARY_PATH)
 * without rebuilding the tool.
 */
#ifndef VTL_VTL_H
#define VTL_VTL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
/* vtl.dll exports the functions by vtl.def, plain __cdecl names. */
#define VTL_API
#elif defined(__GNUC__)
#define VTL_API __attribute__((visibility("default")))
#else
#define VTL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One section of a firmware image as the parser hands it over: 64 bytes,
 * multi-byte fields little-endian: the header bytes exactly as the image file
 * holds them, on any host (on a big-endian host, read the fields as bytes).
 * The tool reads version, data_size, sram_offs, attribute, next_section, id
 * and private_data; the other fields are the image format's own integrity
 * data.
 */
typedef struct SectionRecord {
    uint32_t magic;           /* 0x00 section header magic "VTLS"             */
    int32_t version;          /* 0x04 firmware version                        */
    uint32_t header_crc;      /* 0x08 CRC-32 of the header but this field     */
    uint32_t data_size;       /* 0x0C bytes of data behind the header         */
    uint32_t sram_offs;       /* 0x10 load address of the data                */
    uint32_t data_crc;        /* 0x14 CRC-32 of the data                      */
    uint32_t flags;           /* 0x18 bit 0: first section of an image        */
    uint32_t attribute;       /* 0x1C section attribute bits                  */
    uint32_t next_section;    /* 0x20 next header, from the image start;
                                      0xFFFFFFFF ends the chain               */
    uint32_t id;              /* 0x24 first byte: section kind (boot, app...) */
    uint8_t private_data[24]; /* 0x28 section-specific bytes; in an image's
                                      first section the image descriptor      */
} SectionRecord;

/* The layout is fixed: 64 bytes, each field at the offset its comment names,
 * no padding, on any host and compiler. */
#if defined(__cplusplus)
#define VTL_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define VTL_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif
VTL_STATIC_ASSERT(sizeof(SectionRecord) == 64, "SectionRecord is 64 bytes");
VTL_STATIC_ASSERT(offsetof(SectionRecord, version) == 0x04, "version at 0x04");
VTL_STATIC_ASSERT(offsetof(SectionRecord, data_size) == 0x0C, "data_size at 0x0C");
VTL_STATIC_ASSERT(offsetof(SectionRecord, sram_offs) == 0x10, "sram_offs at 0x10");
VTL_STATIC_ASSERT(offsetof(SectionRecord, attribute) == 0x1C, "attribute at 0x1C");
VTL_STATIC_ASSERT(offsetof(SectionRecord, next_section) == 0x20, "next_section at 0x20");
VTL_STATIC_ASSERT(offsetof(SectionRecord, id) == 0x24, "id at 0x24");
VTL_STATIC_ASSERT(offsetof(SectionRecord, private_data) == 0x28, "private_data at 0x28");
#undef VTL_STATIC_ASSERT

/* ---- Device link ------------------------------------------------------ */

/* Opens serial port number `port` at `baudRate` and synchronises with the
 * device behind it. Returns a new device handle, or -1 (the reason is then
 * the calling thread's message for handle -1). */
VTL_API int VTL_InitHandle(int port, int baudRate);

/* Opens the port named by `port` at `baudRate` and synchronises with the
 * device behind it, as VTL_InitHandle does for a port number: a device path
 * ("/dev/ttyUSB0", "/dev/serial/by-id/...") or a network URL
 * ("rfc2217://host:port", "tcp://host:port", "rfc2217+tls://...",
 * "tcp+tls://..."). A TLS URL may carry its own TLS settings, which win
 * over the VTL_TLS_* variables: "tcp+tls://host:port?ca=FILE&cert=FILE&
 * key=FILE&pin=HEX&name=NAME" (files only; an unknown parameter is
 * refused). Returns a new device handle, or -1 (the reason is then the
 * calling thread's message for handle -1; a port that could not be opened
 * says "no device could be opened"). Since library 2.3.0. */
VTL_API int VTL_InitHandleByPath(const char *port, int baudRate);

/* Releases the link and the handle. Accepts -1. Returns 0, or -1 for an
 * unknown handle. */
VTL_API int VTL_DeinitByHandle(int handle);

/* Discards what is queued on the line both ways and resynchronises with the
 * device. Accepts -1 (does nothing, returns -1). */
VTL_API int VTL_ClearUartByHandle(int handle);

/* Moves both ends of the link to `baudRate` and synchronises again; when that
 * fails the link falls back to its old speed and -1 is returned. */
VTL_API int VTL_UartSynchronByHandle(int handle, int baudRate);

/* Erases every 64 KiB unit that [address, address+length) touches. An
 * unaligned address also erases the bytes of its unit below it. */
VTL_API int VTL_EraseFlashByHandle(int handle, uint32_t address, uint32_t length);

/* Erases every 4 KiB unit that [address, address+length) touches. */
VTL_API int VTL_EraseFlashBy4KByHandle(int handle, uint32_t address, uint32_t length);

/* Writes `length` bytes (at most 65,536) at `address`. NOR rules: bits can
 * only be cleared, so the range must have been erased. */
VTL_API int VTL_WriteFlashByHandle(int handle, uint32_t address, const uint8_t *data,
                                   uint32_t length);

/* Reads `length` bytes (at most 65,536) at `address` into `data`. */
VTL_API int VTL_ReadFlashByHandle(int handle, uint32_t address, uint8_t *data, uint32_t length);

/* Asks the device to restart. The link stays open (the handle must still be
 * released with VTL_DeinitByHandle). */
VTL_API int VTL_SysRebootByHandle(int handle);

/* The last message for a device or parser handle, or for -1 the calling
 * thread's last failure without a handle. Never null; may be empty. The text
 * stays valid until the next call for that handle on the same thread; once
 * the handle is released, until the thread's next call of this function. */
VTL_API const char *VTL_GetMsgByHandle(int handle);

/* Fills `buffer` (`bufferSize` must be 4096) with the boot selection data
 * that makes the device boot image `bootImageIndex` (0 or 1); `otaSize` is
 * the size of the boot selection area as the image names it. */
VTL_API int VTL_GenerateOTABuf(uint8_t *buffer, uint32_t bufferSize, uint32_t otaSize,
                               int bootImageIndex);

/* The library's version text (static storage). */
VTL_API const char *VTL_GetVersion(void);

/* Debug trace on standard error: 0 silent, 1 link errors and retries,
 * 2 every operation, 3 every frame. Process-wide. Returns 0. */
VTL_API int VTL_SetDebugLevel(int level);

/* ---- Device identity ---------------------------------------------------- */

/*
 * What a device told the library about itself when the link was made. The
 * struct may grow at its end: a caller sets `size` to sizeof(VTL_DeviceInfo)
 * of the header it was built with, and the library fills no more than that.
 * Fields a device does not report (an older protocol version) are 0 and
 * their `have_*` flag is 0.
 */
typedef struct VTL_DeviceInfo {
    uint32_t size;             /* in: sizeof(VTL_DeviceInfo) of the caller    */
    uint32_t protocol_version; /* the link protocol version in use            */
    uint32_t flash_size;       /* bytes of flash                              */
    uint32_t large_erase_unit; /* bytes (65536 on every device so far)        */
    uint32_t small_erase_unit; /* bytes (4096 on every device so far)         */
    uint32_t capabilities;     /* the device's capability bits                */
    uint32_t have_jedec_id;    /* 1: jedec_id holds the chip's answer         */
    uint8_t jedec_id[3];       /* manufacturer, memory type, capacity         */
    uint8_t uid_length;        /* 0..16: bytes of uid that hold the id        */
    uint8_t uid[16];           /* the device's unique id                      */
} VTL_DeviceInfo;

/* Fills `info` (its `size` set by the caller) from the identity the device
 * announced on `handle`. Returns 0, or -1 for an unknown handle, a null
 * `info` or a `size` smaller than the fields up to and including `uid`. */
VTL_API int VTL_GetDeviceInfoByHandle(int handle, VTL_DeviceInfo *info);

/* Capability bit of VTL_DeviceInfo.capabilities: the device computes
 * VTL_GetFlashDigestByHandle's digest (link protocol 2 and later). */
#define VTL_CAPABILITY_DIGEST 0x1u

/* ---- Flash digest (library 2.2) ---------------------------------------- */

/* Has the device compute the SHA-256 of flash [address, address+length) and
 * puts its 32 bytes in `digest`; nothing of the range crosses the line. A
 * length of 0 gives the digest of no bytes. Returns 0, or -1 with the
 * handle's message: an unknown handle, a null `digest`, a range beyond the
 * flash, a line failure, or a device without the capability (link protocol
 * 1), whose message says so. */
VTL_API int VTL_GetFlashDigestByHandle(int handle, uint32_t address, uint32_t length,
                                       uint8_t digest[32]);

/* ---- Flash digests in one go (library 2.3) ------------------------------ */

/* The digests of `count` flash ranges ([addresses[i], +lengths[i])), 32
 * bytes each into `digests` (count x 32 bytes), in the order given. The
 * requests go out together, as many in flight as the device takes, so a
 * batch of up to a window of ranges costs one round trip rather than one
 * each; the device hashes each range by its own read of the flash, as for
 * VTL_GetFlashDigestByHandle. Returns 0, or -1 with the handle's message
 * (as VTL_GetFlashDigestByHandle; nothing is filled then). A count of 0
 * does nothing. */
VTL_API int VTL_GetFlashDigestsByHandle(int handle, const uint32_t *addresses,
                                        const uint32_t *lengths, uint32_t count, uint8_t *digests);

/* ---- Firmware image parser --------------------------------------------- */

/* Creates a parser instance. Returns its handle, or -1. */
VTL_API int VTL_FwParserInitHandle(void);

/* Sets the image file to parse (the path is copied). */
VTL_API int VTL_FwParserSetFilePathByHandle(int handle, const char *path);

/* Reads and checks the image file. */
VTL_API int VTL_FwParserFileParseByHandle(int handle);

/* Number of section records of the parsed image (0 when not parsed). */
VTL_API int VTL_FwParserGetBinCntByHandle(int handle);

/* Array of VTL_FwParserGetBinCntByHandle pointers to the section records of
 * the main image; valid until the parser instance is released. Null when the
 * image has not been parsed. */
VTL_API const SectionRecord *const *VTL_FwParserGetFileInfoByHandle(int handle);

/* Flash address of the boot selection data, or 0xFFFFFFFF (-1) if none. */
VTL_API uint32_t VTL_FwParserGetOtaAddrByHandle(int handle);

/* Size of the boot selection area, or 0xFFFFFFFF (-1) if none. */
VTL_API uint32_t VTL_FwParserGetOtaSizeByHandle(int handle);

/* 0: the file is not a combined container; 1: it is one and is consistent;
 * any other value: the container is invalid. */
VTL_API int VTL_FwParserCheckCombinedImgByHandle(int handle);

/* File offset and length of image 0 or 1 of a combined file. Returns 0, or
 * -1 (outputs set to 0) when there is no such image. */
VTL_API int VTL_FwParserGetImgInfoByHandle(int handle, int imageIndex, uint32_t *fileOffset,
                                           uint32_t *length);

/* Releases the parser instance and its section records. Accepts -1. */
VTL_API int VTL_FwParserDeinitByHandle(int handle);

#ifdef __cplusplus
}
#endif

#endif /* VTL_VTL_H */
