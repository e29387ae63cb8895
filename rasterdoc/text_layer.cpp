#include "text_layer.h"

#include "out_stream.h"

#include <cstring>

namespace {

// One read: 1022 bytes of text and the terminator. Longer lines arrive in pieces.
constexpr int kLineBuffer = 1023;

bool same_matrix(const float a[6], const float b[6])
{
    for (int i = 0; i < 6; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

} // namespace

void invert_matrix(float r[6], const float m[6])
{
    const float det = m[0] * m[3] - m[1] * m[2];
    r[0] = m[3] / det;
    r[1] = -m[1] / det;
    r[2] = -m[2] / det;
    r[3] = m[0] / det;
    r[4] = (m[2] * m[5] - m[3] * m[4]) / det;
    r[5] = (m[1] * m[4] - m[0] * m[5]) / det;
}

void transform_point(float *x, float *y, const float m[6])
{
    const float nx = *x * m[0] + *y * m[2];
    const float ny = *x * m[1] + *y * m[3];
    *x = nx;
    *y = ny;
}

void write_text_layer(FILE *text)
{
    out_printf(out_file, "q\n");
    out_printf(out_file, "0 g 0 G\n");
    out_printf(out_file, "n 0 0 m 0 0 l 0 0 l 0 0 l h W n\n");
    out_printf(out_file, "BT\n");
    out_printf(out_file, "/F1 1 Tf\n");

    float start_x = 0, start_y = 0;
    float last[6] = {0, 0, 0, 0, 0, 0};
    char line[kLineBuffer];
    while (text && fgets(line, sizeof line, text)) {
        if (strncmp(line, "ENDPAGE", 7) == 0)
            break;
        float x = -100, y = -100;
        float m[6] = {1, 0, 0, 1, 0, 0};
        sscanf(line, "%f %f %f %f %f %f %f %f", &x, &y, &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);

        // Only control bytes end the line: bytes from 128 up are glyphs of /F1's encoding.
        const char *open = nullptr, *close = nullptr;
        for (const char *p = line; static_cast<unsigned char>(*p) >= 32; ++p) {
            if (*p == '(' && !open)
                open = p;
            else if (*p == ')')
                close = p;
        }
        if (!open || !close || close < open)
            continue;

        // The run starts at (x + e, y + f); a run on the current baseline with the same
        // matrix moves along the line instead of setting a new matrix.
        const float px = x + m[4], py = y + m[5];
        const float det = last[0] * last[3] - last[1] * last[2];
        if (py == start_y && same_matrix(m, last) && det != 0) {
            float inverse[6];
            float dx = px - start_x, dy = 0;
            invert_matrix(inverse, last);
            transform_point(&dx, &dy, inverse);
            out_printf(out_file, "%.3f 0 Td ", dx);
        } else {
            out_printf(out_file, "%.1f %.1f %.1f %.1f %.2f %.2f Tm\n", m[0], m[1], m[2], m[3], px, py);
            memcpy(last, m, sizeof last);
        }
        start_x = px;
        start_y = py;
        out_printf(out_file, "(%.*s) Tj\n", static_cast<int>(close - open - 1), open + 1);
    }

    out_printf(out_file, "ET\n");
    out_printf(out_file, "Q\n");
}
