#include "slots.h"

#include <FL/filename.H>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

char drop_path[DROP_PATH_SIZE];

CheckRecord *read_check_record(const char *path) {
    CheckRecord *r = static_cast<CheckRecord *>(calloc(1, sizeof(CheckRecord)));
    if (!r) return nullptr;
    FILE *f = fopen(path, "rb");
    if (!f) {
        free(r);
        return nullptr;
    }
    if (fread(r->bytes, 1, 64, f)) {}
    fclose(f);
    return r;
}

void free_check_record(CheckRecord *record) { free(record); }

int compare_check_records(const CheckRecord *a, const CheckRecord *b) {
    if (!a || !b) return 0;
    int c = memcmp(a->bytes, b->bytes, 64);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string first_dropped_path(const char *text) {
    if (!text) return std::string();
    const char *p = text;
    while (*p) {
        const char *end = p;
        while (*end && *end != '\r' && *end != '\n') ++end;
        std::string line(p, end);
        p = end;
        while (*p == '\r' || *p == '\n') ++p;
        if (line.empty() || line[0] == '#') continue;
        if (line.compare(0, 7, "file://") != 0) return line;  // a plain path, taken as it is
        std::string rest = line.substr(7);
        // "file://host/path": the host part goes, the path keeps its leading "/".
        size_t slash = rest.find('/');
        if (slash == std::string::npos) continue;
        rest.erase(0, slash);
        // A coded NUL would cut the path into the name of some other file.
        if (rest.find("%00") != std::string::npos) return std::string();
        std::vector<char> buf(rest.begin(), rest.end());
        buf.push_back('\0');
        fl_decode_uri(buf.data());
        return std::string(buf.data());
    }
    return std::string();
}
