/*
 * Region dump files: the two file forms in which a region (qorv/region.h)
 * travels between processes.
 *
 * - Relocatable dump: a 21-byte header (format 28, region size N, CRC-32 of
 *   the plain region bytes, relocation count R), R relocation entries of 16
 *   bytes (offset of a pointer word, offset of its target), then the N region
 *   bytes scrambled with a one-byte key. Restored into fresh heap memory at
 *   any address; every listed pointer is rewritten.
 * - Mapped dump: a 32-byte header followed by the plain region bytes whose
 *   pointers are already rewritten for one fixed address. Restored by mapping
 *   the file privately at exactly that address, with no copy and no
 *   relocation; untouched pages stay shared through the page cache.
 *
 * Caveats:
 * - A mapped dump is usable only at the address recorded in its header
 *   (`mmap_ptr`). The converter takes it from a reserved range
 *   (0x400000000000 to 0x500000000000) where a process rarely has mappings:
 *   successive conversions in one process get disjoint ranges, and a process's
 *   first conversion starts at a random place in the range, so dumps made by
 *   different processes rarely meet. If the range is taken in a process, the
 *   restore fails there (null, nothing mapped, nothing replaced); the caller
 *   falls back to the relocatable form.
 * - A mapped dump in use must never be rewritten in place: a private mapping
 *   still shows the file's later writes on every page it has not copied, and
 *   a shortened file kills its readers. The converter writes beside the
 *   target and renames; other writers must do the same.
 * - No checksum is tested when a mapped dump is restored; it is trusted as it
 *   lies in the file once its header has been checked against the file.
 * - Writes into a restored mapped region go to private copies of the pages
 *   and never reach the file.
 * - A region from brp_restore_dump is released with free(); one from
 *   brp_restore_mmap_dump with the release function it handed out. Both fit
 *   the type brp_release_fn.
 * - None of these operations locks anything or keeps state between calls.
 */
#ifndef QORV_DUMP_H
#define QORV_DUMP_H

#include <stdint.h>
#include <sys/stat.h>

#include "qorv/build_config.h"
#include "qorv/region.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Byte that scrambles relocatable dumps: the build setting QORV_BRP_DUMP_KEY
 * (default 0x5A) that qorv/build_config.h records. Every writer and reader of
 * dump files, this library included, must use the same value.
 */
#define BRP_DUMP_KEY ((unsigned char)(QORV_BUILD_DUMP_KEY))

/* Value of `format` in both dump headers. */
#define BRP_DUMP_FORMAT 28
/* Size of the relocatable dump header. */
#define BRP_DUMP_HEADER_SIZE 21
/* Size of one relocation entry. */
#define BRP_DUMP_RELOCATION_SIZE 16
/* Size of the mapped dump header; the region follows it. */
#define BRP_MMAP_HEADER_SIZE 32
/*
 * Largest dump file (either form) that the restores and the conversion
 * accept, 1 GiB; a larger one is refused before anything is read or
 * allocated.
 */
#define BRP_DUMP_MAX_FILE_SIZE ((uint64_t)1 << 30)

/*
 * Relocatable dump header, 21 bytes with no alignment: `format` (1 byte),
 * `size` (8), `crc` (4), `relocation_count` (8), all little-endian.
 */
typedef struct brp_dump_header {
    unsigned char format;
    unsigned char size[8];
    unsigned char crc[4];
    unsigned char relocation_count[8];
} brp_dump_header;

/* Relocation entry: region offsets of a pointer word and of its target. */
typedef struct brp_dump_relocation {
    uint64_t offset;
    uint64_t target;
} brp_dump_relocation;

/* Mapped dump header, 32 bytes; the region starts at mmap_ptr + 32. */
typedef struct mmapdumpfile_header {
    int32_t format;
    uint32_t reserved;
    uint64_t mmap_ptr;
    uint64_t data_offset;
    uint64_t data_size;
} mmapdumpfile_header;

/* Releases a restored region as a whole. */
typedef void (*brp_release_fn)(void *region);

/*
 * Computes the CRC-32 that dump files carry (polynomial 0x04C11DB7, most
 * significant bit first, initial value 0, no reflection, no final XOR; the
 * nine bytes "123456789" give 0x89A1897F). Pass 0 as `crc` to start; pass
 * the previous result to continue over more bytes.
 */
uint32_t brp_dump_crc32(uint32_t crc, const void *data, uint64_t len);

/*
 * Writes `region` as a relocatable dump to `path`, scrambled with `key`.
 * Pointer words are found where `region` and `shadow` differ: `shadow` must
 * be the same data built the same way in a region of the same size at
 * another address. Returns 0 when the file was written, or when `region` is
 * not initialised (then no file is made and the region-size query writes its
 * message); -1 when the file cannot be opened or written, or when `shadow` is
 * null or smaller. The region is left exactly as it was.
 */
int brp_dump_area(brp_region *region, brp_region *shadow, const char *path, unsigned char key);

/*
 * Restores a relocatable dump from `path` into fresh heap memory, with the
 * scrambling key `key`. Returns the region (release it with free()), or null
 * for a missing, short or corrupted file, for anything but a regular file
 * (a FIFO or device never blocks the open), or for a file larger than
 * BRP_DUMP_MAX_FILE_SIZE: wrong format, size 0 or smaller
 * than a region header, a region header claiming more bytes than the file
 * holds, crc 0 or not matching, a missing relocation entry, or an entry whose
 * word or target lies outside the region. Writes no message.
 */
brp_region *brp_restore_dump(const char *path, unsigned char key);

/*
 * Converts the relocatable dump at `dump_path` (key BRP_DUMP_KEY) into a
 * mapped dump at `mmap_path`, with the next address of the reserved range.
 * The new file is written under a temporary name in the same directory,
 * synced, given mode 0644 and renamed onto `mmap_path`: the old file, and
 * every mapping of it, is never changed. Returns 0, or -1 for a bad source
 * file (as refused by brp_restore_dump) or a failed system call (reported
 * with perror); `mmap_path` is then left as it was and the temporary file
 * removed. Not for concurrent calls in one process.
 */
int brp_create_mmap_dump(const char *dump_path, const char *mmap_path);

/*
 * Maps the mapped dump at `path` privately at its recorded address, never
 * replacing an existing mapping. Returns the region (at mmap_ptr + 32) and
 * stores mmapdumpfile_free in *release; returns null, leaving *release alone
 * and nothing mapped, when the file is missing, not a regular file, larger
 * than BRP_DUMP_MAX_FILE_SIZE, its header is short or has a
 * wrong format, a zero address or one off a page boundary, a data offset
 * other than 32, a data size smaller than a region header or larger than the
 * file, a region claiming more than the data size, or when the address range
 * cannot be had. The address is asked for exactly first, then once more as
 * a plain hint (a mapping that lands elsewhere is dropped without a word);
 * only a failure of that second request, and of munmap, is reported with
 * perror.
 */
brp_region *brp_restore_mmap_dump(const char *path, brp_release_fn *release);

/*
 * Unmaps a region handed out by brp_restore_mmap_dump, header included.
 * Null does nothing; a failed munmap is reported with perror.
 */
void mmapdumpfile_free(void *region);

/* Returns the result of stat(path, st). */
int stat_wrap(const char *path, struct stat *st);

#ifdef __cplusplus
}
#endif

#endif
