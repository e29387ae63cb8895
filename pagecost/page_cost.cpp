#include "page_cost.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

bool starts_before(const ByteSpan &a, const ByteSpan &b) { return a.from < b.from; }

// Joins the spans of a list sorted by start that overlap or touch.
void join_touching(std::vector<ByteSpan> &spans)
{
    size_t n = 0;
    for (const ByteSpan &span : spans) {
        if (n > 0 && span.from <= spans[n - 1].to)
            spans[n - 1].to = std::max(spans[n - 1].to, span.to);
        else
            spans[n++] = span;
    }
    spans.resize(n);
}

} // namespace

std::vector<ByteSpan> strip_spans(TIFF *tif)
{
    std::vector<ByteSpan> spans;
    const uint64_t file_size = static_cast<uint64_t>(TIFFGetSizeProc(tif)(TIFFClientdata(tif)));
    const uint32_t strips = TIFFNumberOfStrips(tif);
    uint64_t *offsets = nullptr, *counts = nullptr;
    if (strips == 0 || !TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets) || !offsets ||
        !TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts) || !counts)
        return spans;
    spans.reserve(strips);
    for (uint32_t s = 0; s < strips; ++s)
        if (offsets[s] < file_size && counts[s] > 0)
            spans.push_back({offsets[s], offsets[s] + std::min(counts[s], file_size - offsets[s])});
    std::sort(spans.begin(), spans.end(), starts_before);
    join_touching(spans);
    return spans;
}

uint64_t span_bytes(const std::vector<ByteSpan> &spans)
{
    uint64_t total = 0;
    for (const ByteSpan &span : spans)
        total += span.to - span.from;
    return total;
}

uint64_t strip_bytes_in_file(TIFF *tif)
{
    return span_bytes(strip_spans(tif));
}

namespace {

// Decoded bytes one byte of data gives at most. Deflate: 258 bytes from two bits. PackBits:
// 128 from two bytes. LZW: strings one byte longer with every code, up to the table's end,
// before a clear code. JPEG: one bit for each 8x8 block, sixteen luma and two chroma blocks
// for 32x32 RGB pixels. A fax row may take a single bit whatever its width, so fax pages are
// held to the ratio of deflate, as are the compressions not named here: the free share of a
// file covers any page the rasterizer writes.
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


// Bytes of `spans` (sorted, merged) outside `bought` (sorted, merged).
uint64_t new_bytes(const std::vector<ByteSpan> &spans, const std::vector<ByteSpan> &bought)
{
    uint64_t total = 0;
    size_t b = 0;
    for (const ByteSpan &span : spans) {
        uint64_t at = span.from;
        while (b < bought.size() && bought[b].to <= at)
            ++b;
        for (size_t i = b; i < bought.size() && bought[i].from < span.to; ++i) {
            if (bought[i].from > at)
                total += bought[i].from - at;
            at = std::max(at, bought[i].to);
        }
        if (span.to > at)
            total += span.to - at;
    }
    return total;
}

std::vector<ByteSpan> merged(const std::vector<ByteSpan> &a, const std::vector<ByteSpan> &b)
{
    std::vector<ByteSpan> all;
    all.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(all), starts_before);
    join_touching(all);
    return all;
}

} // namespace

bool PageLedger::admit(const PageDemand &d, const std::vector<ByteSpan> &spans)
{
    if (d.held > page_held_limit)
        return false;
    const double data = static_cast<double>(new_bytes(spans, bought_));
    const double rows = rows_ + static_cast<double>(d.rows);
    const double decoded = decoded_ + static_cast<double>(d.rows) * static_cast<double>(d.row_bytes);
    const double bought_rows = bought_rows_ + data;
    const double bought_decoded = bought_decoded_ + data * decode_ratio(d.compression);
    if (rows > static_cast<double>(page_free_rows) + bought_rows ||
        decoded > static_cast<double>(page_free_decoded) + bought_decoded)
        return false;
    rows_ = rows;
    decoded_ = decoded;
    bought_rows_ = bought_rows;
    bought_decoded_ = bought_decoded;
    if (data > 0)
        bought_ = merged(bought_, spans);
    return true;
}

bool page_cost_acceptable(const PageDemand &d, const std::vector<ByteSpan> &spans)
{
    return PageLedger().admit(d, spans);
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
