#include "page_cost.h"

#include <algorithm>
#include <utility>
#include <vector>

uint64_t strip_bytes_in_file(TIFF *tif)
{
    const uint64_t file_size = static_cast<uint64_t>(TIFFGetSizeProc(tif)(TIFFClientdata(tif)));
    const uint32_t strips = TIFFNumberOfStrips(tif);
    uint64_t *offsets = nullptr, *counts = nullptr;
    if (strips == 0 || !TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) || !offsets ||
        !TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts)
        return 0;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    spans.reserve(strips);
    for (uint32_t s = 0; s < strips; ++s)
        if (offsets[s] < file_size && counts[s] > 0)
            spans.emplace_back(offsets[s], offsets[s] + std::min(counts[s], file_size - offsets[s]));
    std::sort(spans.begin(), spans.end());
    uint64_t total = 0, end = 0;
    for (const auto &span : spans) {
        const uint64_t from = std::max(span.first, end);
        if (span.second > from)
            total += span.second - from;
        end = std::max(end, span.second);
    }
    return total;
}

namespace {

// Decoded bytes one byte of data gives at most. Deflate: 258 bytes from two bits. PackBits:
// 128 from two bytes. LZW: strings one byte longer with every code, up to the table's end,
// before a clear code. JPEG: one bit for each 8x8 block, sixteen luma and two chroma blocks
// for 32x32 RGB pixels. A fax row may take a single bit whatever its width, so fax pages are
// held to the ratio of deflate, as are the compressions not named here: pages that need more
// than it are larger than any page the rasterizer writes.
double decode_ratio(uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_LZW: return 2048;
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG: return 1366;
    default: return 1032;
    }
}

} // namespace

bool page_cost_acceptable(const PageDemand &d)
{
    if (d.held > page_held_limit)
        return false;
    const double data = static_cast<double>(d.strip_bytes);
    if (static_cast<double>(d.rows) > static_cast<double>(page_free_rows) + data)
        return false;
    const double decoded = static_cast<double>(d.rows) * static_cast<double>(d.row_bytes);
    const double allowance = 64.0 * 1024 * 1024;
    return decoded <= static_cast<double>(page_free_decoded) || decoded <= allowance + data * decode_ratio(d.compression);
}

bool AheadBudget::take(uint64_t held)
{
    uint64_t now = in_flight_.load();
    do {
        if (held > ahead_held_limit || now > ahead_held_limit - held)
            return false;
    } while (!in_flight_.compare_exchange_weak(now, now + held));
    return true;
}

void AheadBudget::give_back(uint64_t held)
{
    in_flight_ -= held;
}
