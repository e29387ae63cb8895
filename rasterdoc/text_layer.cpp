#include "text_layer.h"

#include "out_stream.h"

#include <cmath>
#include <cstdio>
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

// True when the bytes between a string's opening and closing parenthesis keep it one PDF
// string: escapes are honoured, inner parentheses pair up, and no unescaped ")" ends it early.
// A last lone backslash would escape the closing parenthesis.
bool balanced_string(const char *begin, const char *end)
{
    int depth = 0;
    for (const char *p = begin; p < end; ++p) {
        if (*p == '\\') {
            if (++p == end)
                return false;
        } else if (*p == '(') {
            ++depth;
        } else if (*p == ')' && --depth < 0) {
            return false;
        }
    }
    return depth == 0;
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

void write_text_layer(FILE *text, long *lines)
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
        // A long line arrives in pieces; they all carry its number.
        const long number = *lines + 1;
        const size_t size = strlen(line);
        if (size > 0 && line[size - 1] == '\n')
            ++*lines;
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
        // The text goes into the content stream as it is: a string that ends early, or a
        // number a reader cannot take, would make it drop the whole page's content.
        if (!balanced_string(open + 1, close)) {
            printf("ERROR: Line %ld of the text file is not a valid PDF string, not written\n", number);
            continue;
        }

        // The run starts at (x + e, y + f); a run on the current baseline with the same
        // matrix moves along the line instead of setting a new matrix.
        const float px = x + m[4], py = y + m[5];
        bool finite = std::isfinite(px) && std::isfinite(py);
        for (float v : m)
            finite = finite && std::isfinite(v);
        if (!finite) {
            printf("ERROR: Line %ld of the text file has a number that is not finite, not written\n", number);
            continue;
        }
        const float det = last[0] * last[3] - last[1] * last[2];
        bool moved = false;
        if (py == start_y && same_matrix(m, last) && det != 0) {
            float inverse[6];
            float dx = px - start_x, dy = 0;
            invert_matrix(inverse, last);
            transform_point(&dx, &dy, inverse);
            // A nearly singular matrix can send the step out of range: set the matrix instead.
            if (std::isfinite(dx)) {
                out_printf(out_file, "%.3f 0 Td ", dx);
                moved = true;
            }
        }
        if (!moved) {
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
