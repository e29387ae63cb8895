#include "tiff_source.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Block {
    uint8_t *data;      // tiff_source_block bytes, allocated when first filled
    uint64_t start;     // file offset of the block, a multiple of tiff_source_block
    size_t len;         // bytes the file held there when read; short only at its end
    uint64_t last_use;  // for choosing the block to read into
    bool valid;
};

struct Source {
    int fd;
    uint64_t pos;  // libtiff's position in the file
    uint64_t clock;
    bool row_strips;  // first directory: one row per strip that a row can be decoded from alone
    tmsize_t scanline;  // with row_strips: bytes of one decoded row
    Block blocks[tiff_source_blocks];
};

// Reads up to n bytes at off: fewer only at the file's end or on an error after some bytes.
// -1 when nothing could be read because of an error.
ssize_t read_at(Source *s, uint8_t *buf, size_t n, uint64_t off) {
    if (off > static_cast<uint64_t>(INT64_MAX) - n)
        return 0;
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(s->fd, buf + got, n - got, static_cast<off_t>(off + got));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return got ? static_cast<ssize_t>(got) : -1;
        }
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// The block that starts at start, read from the file unless it is held; null on an error.
Block *block_at(Source *s, uint64_t start) {
    Block *pick = nullptr;
    for (Block &b : s->blocks) {
        if (b.valid && b.start == start) {
            b.last_use = ++s->clock;
            return &b;
        }
        if (!pick || (pick->valid && (!b.valid || b.last_use < pick->last_use)))
            pick = &b;
    }
    pick->valid = false;
    if (!pick->data && !(pick->data = static_cast<uint8_t *>(malloc(tiff_source_block))))
        return nullptr;
    const ssize_t got = read_at(s, pick->data, tiff_source_block, start);
    if (got < 0)
        return nullptr;
    pick->start = start;
    pick->len = static_cast<size_t>(got);
    pick->valid = true;
    pick->last_use = ++s->clock;
    return pick;
}

tmsize_t source_read(thandle_t h, void *buf, tmsize_t size) {
    Source *s = static_cast<Source *>(h);
    if (size <= 0)
        return 0;
    uint8_t *out = static_cast<uint8_t *>(buf);
    const size_t want = static_cast<size_t>(size);
    if (want >= tiff_source_block) {
        const ssize_t got = read_at(s, out, want, s->pos);
        if (got > 0)
            s->pos += static_cast<uint64_t>(got);
        return got;
    }
    size_t done = 0;
    bool failed = false;
    while (done < want) {
        const uint64_t off = s->pos + done;
        const Block *b = block_at(s, off - off % tiff_source_block);
        if (!b) {
            failed = true;
            break;
        }
        const size_t in = static_cast<size_t>(off - b->start);
        if (in >= b->len)
            break;
        const size_t n = b->len - in < want - done ? b->len - in : want - done;
        memcpy(out + done, b->data + in, n);
        done += n;
        if (b->len < tiff_source_block)
            break;  // the file ended inside this block
    }
    s->pos += done;
    return done == 0 && failed ? -1 : static_cast<tmsize_t>(done);
}

tmsize_t source_write(thandle_t, void *, tmsize_t) {
    errno = EBADF;
    return -1;
}

uint64_t file_size(const Source *s) {
    struct stat st;
    return fstat(s->fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

toff_t source_seek(thandle_t h, toff_t off, int whence) {
    Source *s = static_cast<Source *>(h);
    uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = s->pos;
    else if (whence == SEEK_END)
        base = file_size(s);
    else if (whence != SEEK_SET)
        return static_cast<toff_t>(-1);
    const uint64_t to = base + off;  // libtiff passes a step back as its two's complement
    if (to > static_cast<uint64_t>(INT64_MAX))
        return static_cast<toff_t>(-1);
    s->pos = to;
    return to;
}

int source_close(thandle_t h) {
    Source *s = static_cast<Source *>(h);
    const int r = close(s->fd);
    for (Block &b : s->blocks)
        free(b.data);
    free(s);
    return r;
}

toff_t source_size(thandle_t h) { return file_size(static_cast<Source *>(h)); }

// Mapping is what this handle exists to avoid.
int source_map(thandle_t, void **, toff_t *) { return 0; }
void source_unmap(thandle_t, void *, toff_t) {}

// n bytes at off inside one held or newly read block, or null when they straddle two blocks or
// the file does not hold them all.
uint8_t *bytes_at(Source *s, uint64_t off, uint64_t n) {
    const uint64_t in = off % tiff_source_block;
    if (n == 0 || n > tiff_source_block - in)
        return nullptr;
    Block *b = block_at(s, off - in);
    return b && in + n <= b->len ? b->data + in : nullptr;
}

// Whether every row of the first directory is a strip of its own that libtiff decodes from a
// buffer of its raw bytes: untiled, interleaved, by a codec that keeps no state between strips.
bool rows_are_strips(TIFF *tif) {
    uint32_t rows_per_strip = 0;
    uint16_t planar = 0, compression = 0;
    if (TIFFIsTiled(tif) || !TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip) ||
        !TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar) ||
        !TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression))
        return false;
    const bool codec = compression == COMPRESSION_NONE || compression == COMPRESSION_PACKBITS ||
                       compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
                       compression == COMPRESSION_DEFLATE;
    return rows_per_strip == 1 && planar == PLANARCONFIG_CONTIG && codec;
}

// Reads row with libtiff's own scanline reading. Codecs that cannot seek within a strip (Zstd,
// LZMA) decode it from its first row only, so the rows before the one asked, from the strip's
// start or from where the decoder stands in it, are decoded into buf first, as the library
// itself does for the codecs that can.
int read_scanline(TIFF *tif, void *buf, uint32_t row) {
    uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    if (rows_per_strip > 1) {
        const uint32_t first = row - row % rows_per_strip;
        const uint32_t next = TIFFCurrentRow(tif);  // the row the decoder gives next
        for (uint32_t r = next > first && next <= row ? next : first; r < row; ++r)
            if (TIFFReadScanline(tif, buf, r, 0) < 0)
                return -1;
    }
    return TIFFReadScanline(tif, buf, row, 0);
}

Source *source_of(TIFF *tif) {
    return tif && TIFFGetReadProc(tif) == source_read ? static_cast<Source *>(TIFFClientdata(tif))
                                                      : nullptr;
}

}  // namespace

TIFF *open_tiff_unmapped(const char *path, struct stat *opened) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // libtiff's own words for a file it cannot open
        TIFFErrorExt(nullptr, "TIFFOpen", "%s: %s", path, strerror(errno));
        return nullptr;
    }
    if (opened && fstat(fd, opened) != 0) {
        close(fd);
        return nullptr;
    }
    Source *s = static_cast<Source *>(calloc(1, sizeof(Source)));
    if (!s) {
        close(fd);
        return nullptr;
    }
    s->fd = fd;
    // "m": libtiff asks for no mapping; the map procs refuse it all the same.
    TIFF *tif = TIFFClientOpen(path, "rm", s, source_read, source_write, source_seek, source_close,
                               source_size, source_map, source_unmap);
    if (!tif)
        source_close(s);  // a failed open leaves the handle's data to its opener
    else {
        s->scanline = TIFFScanlineSize(tif);
        s->row_strips = s->scanline > 0 && rows_are_strips(tif);
    }
    return tif;
}

int tiff_source_fd(TIFF *tif) {
    const Source *s = source_of(tif);
    return s ? s->fd : -1;
}

void tiff_source_refresh(TIFF *tif) {
    if (Source *s = source_of(tif))
        for (Block &b : s->blocks)
            b.valid = false;
}

int tiff_source_read_row(TIFF *tif, void *buf, uint32_t row) {
    Source *s = source_of(tif);
    if (!s || !s->row_strips || TIFFCurrentDirectory(tif) != 0)
        return read_scanline(tif, buf, row);
    const tmsize_t size = s->scanline;
    int err = 0;
    const uint64_t off = TIFFGetStrileOffsetWithErr(tif, row, &err);
    const uint64_t n = err ? 0 : TIFFGetStrileByteCountWithErr(tif, row, &err);
    // Decoded straight from the block: no copy into libtiff's strip buffer. A strip across two
    // blocks, or one the file no longer holds whole, goes libtiff's way, which reads it through
    // the handle and fails where the file ends.
    if (uint8_t *raw = err ? nullptr : bytes_at(s, off, n))
        return TIFFReadFromUserBuffer(tif, row, raw, static_cast<tmsize_t>(n), buf, size) ? 0 : -1;
    return TIFFReadEncodedStrip(tif, row, buf, size) == size ? 0 : -1;
}
