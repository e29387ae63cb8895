/*
 * Builds a small PDF in memory and writes it to path in one go: catalog object 1, page tree 2, one
 * shared content stream 3, then one page per media box from object 4 on. Each object's byte offset
 * is recorded as it is added, so the cross-reference table and trailer can be appended at the end.
 */
#include "pdf_pages.h"

#include <cstdio>

bool write_pdf_pages(const std::string &path, const std::vector<std::string> &mediaBoxes)
{
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    // Numbers each object from offsets.size() after the push, so objects get 1, 2, 3... in the
    // order they are added; the kids 4 + i rely on pages coming after the stream.
    auto object = [&](const std::string &body) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    const size_t n = mediaBoxes.size();
    object("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (size_t i = 0; i < n; ++i)
        kids += std::to_string(4 + i) + " 0 R ";
    object("<< /Type /Pages /Count " + std::to_string(n) + " /Kids [" + kids + "] >>");
    // Length counts the 22 bytes between "stream\n" and "endstream", the final newline included.
    object("<< /Length 22 >>\nstream\n0 0 1 rg 0 0 9 9 re f\nendstream");
    for (const std::string &box : mediaBoxes)
        object("<< /Type /Page /Parent 2 0 R /MediaBox [" + box + "] /Contents 3 0 R >>");
    size_t xref = out.size();
    // Entry 0 is the free-list head, so /Size is one more than the object count.
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    char entry[32];
    for (size_t o : offsets) {
        // Each entry must be exactly 20 bytes: a 10-digit offset, a 5-digit generation, "n" and
        // the spaces and newline.
        snprintf(entry, sizeof entry, "%010zu 00000 n \n", o);
        out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose is checked too, since buffered bytes may fail only when they are flushed.
    return fclose(f) == 0 && ok;
}
