// A TIFF that declares any size in a few bytes, for the tests of what a declared size may cost.
#pragma once

#include <cstdint>
#include <vector>

// An uncompressed RGB TIFF of width x height in strips of rows_per_strip rows, every strip
// pointing at the same 16 bytes: 188 bytes for 4 strips, whatever size it declares.
inline std::vector<uint8_t> shared_strip_tiff(uint32_t width, uint32_t height, uint32_t rows_per_strip) {
    const uint32_t strips = (height + rows_per_strip - 1) / rows_per_strip;
    const uint32_t offsets = 140, counts = offsets + 4 * strips, data = counts + 4 * strips;
    std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0, 10, 0};
    auto u16 = [&](uint16_t v) { b.push_back(v & 0xFF); b.push_back(v >> 8); };
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF); };
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        u16(tag); u16(type); u32(count);
        if (type == 3 && count == 1) { u16(static_cast<uint16_t>(value)); u16(0); } else u32(value);
    };
    entry(256, 4, 1, width);
    entry(257, 4, 1, height);
    entry(258, 3, 3, 134);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 2);
    entry(273, 4, strips, strips == 1 ? data : offsets);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, rows_per_strip);
    entry(279, 4, strips, strips == 1 ? 16 : counts);
    entry(284, 3, 1, 1);
    u32(0);
    u16(8); u16(8); u16(8);
    for (uint32_t i = 0; strips > 1 && i < strips; ++i)
        u32(data);
    for (uint32_t i = 0; strips > 1 && i < strips; ++i)
        u32(16);
    for (int i = 0; i < 16; ++i)
        b.push_back(static_cast<uint8_t>(200 + i));
    return b;
}
