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

// The widest row a fax byte is taken to give at its best: 8192 pixels, wider than any fax or
// office page up to A3 at 600 dpi. A blank G4 row takes one bit whatever its width, so without
// a width a few bytes could declare rows of any size; wider pages draw on the free share.
constexpr uint64_t fax_widest_row = 1024;

// Decoded bytes one byte of data gives at most, for rows of `row_bytes`. Deflate: 258 bytes
// from two bits. PackBits: 128 from two bytes. LZW: strings one byte longer with every code, up
// to the table's end, before a clear code. JPEG: one bit for each 8x8 block, sixteen luma and
// two chroma blocks for 32x32 RGB pixels. G4: eight rows, a row a bit (a blank row codes as one
// vertical step). Other fax codings give a row from a dozen bits at least, so they are held to
// the ratio of deflate, as are the compressions not named here: the free share of a file
// covers any page the rasterizer writes.
double decode_ratio(uint16_t compression, uint64_t row_bytes)
{
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_LZW: return 2048;
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG: return 1366;
    case COMPRESSION_CCITTFAX4: return 8.0 * static_cast<double>(std::min(row_bytes, fax_widest_row));
    default: return 1032;
    }
}

// Rows one byte of data gives at most: as many as its decoded bytes fill, at least one (a row
// of stored bytes takes one) and at most eight (a row takes a bit at least). The rows
// are bounded apart from the bytes, since each row costs time of its own however narrow.
double rows_per_byte(uint16_t compression, uint64_t row_bytes)
{
    const double fill = decode_ratio(compression, row_bytes) / static_cast<double>(std::max<uint64_t>(row_bytes, 1));
    return std::min(8.0, std::max(1.0, fill));
}

// Bytes of `spans` (sorted, merged) outside `bought` (sorted, merged).
uint64_t new_bytes(const std::vector<ByteSpan> &spans, const std::vector<ByteSpan> &bought)
{
    uint64_t total = 0;
    if (spans.empty())
        return 0;
    // Bought spans are disjoint and sorted, so their ends rise too: a long file's pages start
    // past most of them.
    size_t b = static_cast<size_t>(
        std::partition_point(bought.begin(), bought.end(), [&](const ByteSpan &s) { return s.to <= spans[0].from; }) -
        bought.begin());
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

// Adds `spans` (sorted, merged) to `bought` (sorted, merged). The pages of a file mostly follow
// each other, so spans past the last bought one are appended.
void buy(std::vector<ByteSpan> &bought, const std::vector<ByteSpan> &spans)
{
    if (bought.empty() || spans.front().from >= bought.back().from) {
        for (const ByteSpan &span : spans) {
            if (!bought.empty() && span.from <= bought.back().to)
                bought.back().to = std::max(bought.back().to, span.to);
            else
                bought.push_back(span);
        }
        return;
    }
    std::vector<ByteSpan> all;
    all.reserve(bought.size() + spans.size());
    std::merge(bought.begin(), bought.end(), spans.begin(), spans.end(), std::back_inserter(all), starts_before);
    join_touching(all);
    bought.swap(all);
}

} // namespace

bool PageLedger::admit(const PageDemand &d, const std::vector<ByteSpan> &spans)
{
    if (d.held > page_held_limit)
        return false;
    const double data = static_cast<double>(new_bytes(spans, bought_));
    const double rows = rows_ + static_cast<double>(d.rows);
    const double decoded = decoded_ + static_cast<double>(d.rows) * static_cast<double>(d.row_bytes);
    const double bought_rows = bought_rows_ + data * rows_per_byte(d.compression, d.row_bytes);
    const double bought_decoded = bought_decoded_ + data * decode_ratio(d.compression, d.row_bytes);
    if (rows > static_cast<double>(page_free_rows) + bought_rows ||
        decoded > static_cast<double>(page_free_decoded) + bought_decoded)
        return false;
    rows_ = rows;
    decoded_ = decoded;
    bought_rows_ = bought_rows;
    bought_decoded_ = bought_decoded;
    if (data > 0)
        buy(bought_, spans);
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
