/*
 * Connects the PDF library to this program: its error reports go to stderr through report, font
 * folders are registered file by file, and one configuration file fills the library's GlobalParams
 * and the DeviceSettings. read_config_file splits each line with split_words and dispatches on its
 * first word; unusable lines go to the library's error, which reaches report once
 * install_error_report has run.
 */
#include "library_setup.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <Error.h>
#include <GlobalParams.h>
#include <goo/GooString.h>

namespace {

const char *category_name(ErrorCategory c)
{
    switch (c) {
    case errSyntaxWarning: return "Syntax Warning";
    case errSyntaxError: return "Syntax Error";
    case errConfig: return "Config Error";
    case errCommandLine: return "Command Line Error";
    case errIO: return "I/O Error";
    case errNotAllowed: return "Permission Error";
    case errUnimplemented: return "Unimplemented Feature";
    case errInternal: return "Internal Error";
    }
    return "Error";
}

void report(ErrorCategory category, Goffset pos, const char *msg)
{
    // The library calls an installed callback even when it is quiet.
    if (globalParams && globalParams->getErrQuiet())
        return;
    // A negative position means the report has none, and it is printed without one.
    if (pos >= 0)
        fprintf(stderr, "%s (%lld): %s\n", category_name(category), static_cast<long long>(pos), msg);
    else
        fprintf(stderr, "%s: %s\n", category_name(category), msg);
    fflush(stderr);
}

bool has_font_extension(const std::string &name, std::string *base)
{
    static const char *const exts[] = {".pfa", ".pfb", ".ttf", ".otf", ".ttc"};
    size_t dot = name.rfind('.');
    // A name whose only dot is its first character, such as ".ttf", is refused so the base name is
    // never empty; "Arial.TTF" gives base "Arial", the extension being compared in lower case.
    if (dot == std::string::npos || dot == 0)
        return false;
    std::string ext = name.substr(dot);
    for (char &ch : ext)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    for (const char *e : exts)
        if (ext == e) {
            *base = name.substr(0, dot);
            return true;
        }
    return false;
}

std::string program_folder()
{
    char buf[4096];
    // readlink does not terminate the text, hence the byte kept free; the folder keeps its
    // trailing slash so "xpdfrc" can be appended directly, and failure gives "".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return "";
    buf[n] = '\0';
    char *slash = strrchr(buf, '/');
    if (!slash)
        return "";
    slash[1] = '\0';
    return buf;
}

std::vector<std::string> split_words(const char *line)
{
    std::vector<std::string> words;
    const char *p = line;
    for (;;) {
        while (*p && isspace(static_cast<unsigned char>(*p)))
            ++p;
        // A '#' ends the line only where a word would start, so "a#b" stays one word; a quoted
        // word may hold spaces or be empty.
        if (!*p || *p == '#')
            break;
        std::string w;
        if (*p == '"') {
            for (++p; *p && *p != '"'; ++p)
                w += *p;
            if (*p == '"')
                ++p;
        } else {
            for (; *p && !isspace(static_cast<unsigned char>(*p)); ++p)
                w += *p;
        }
        words.push_back(w);
    }
    return words;
}

} // namespace

void install_error_report()
{
    setErrorCallback(report);
}

void addFontDir(GlobalParams *params, const GooString *dir)
{
    DIR *d = opendir(dir->c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string base;
        if (!has_font_extension(e->d_name, &base))
            continue;
        std::string path = std::string(dir->c_str()) + "/" + e->d_name;
        GooString name(base), file(path);
        params->addFontFile(&name, &file);
    }
    closedir(d);
}

namespace {

// Opens a configuration file for reading; only a regular file counts. A folder would end the
// search with nothing read, and a device or a pipe may never end or block the open.
FILE *open_regular(const char *path)
{
    // O_NONBLOCK keeps the open of a pipe from waiting for a writer; it stays on the descriptor,
    // which does not change reads of a regular file.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "r");
    if (!f)
        close(fd);
    return f;
}

} // namespace

bool read_config_file(GlobalParams *params, const char *path, DeviceSettings *device)
{
    FILE *f = open_regular(path);
    if (!f)
        return false;
    // Whole lines, however long: a piece of a long line read as a line of its own could
    // turn a comment into a command and would shift the line numbers of the reports.
    char *line = nullptr;
    size_t lineSize = 0;
    int lineNo = 0;
    // Lines are numbered from 1 for the reports; "errQuiet yes" silences the reports of the lines
    // after it, since report reads the setting at each call.
    while (getline(&line, &lineSize, f) >= 0) {
        ++lineNo;
        std::vector<std::string> w = split_words(line);
        if (w.empty())
            continue;
        const std::string &cmd = w[0];
        bool flag = false;
        if (cmd == "fontFile" && w.size() == 3) {
            GooString name(w[1]), file(w[2]);
            params->addFontFile(&name, &file);
        } else if (cmd == "fontDir" && w.size() == 2) {
            GooString dir(w[1]);
            addFontDir(params, &dir);
        } else if ((cmd == "enableFreeType" || cmd == "antialias" || cmd == "errQuiet") && w.size() == 2 &&
                   GlobalParams::parseYesNo2(w[1].c_str(), &flag)) {
            if (cmd == "enableFreeType")
                device->enableFreeType = flag;
            else if (cmd == "antialias")
                device->fontAntialias = flag;
            else
                params->setErrQuiet(flag);
        } else if (cmd == "fontFile" || cmd == "fontDir" || cmd == "enableFreeType" || cmd == "antialias" ||
                   cmd == "errQuiet") {
            // A known command with the wrong number of words or a value parseYesNo2 refuses, such
            // as "fontDir a b".
            error(errConfig, -1, "Bad '{0:s}' config file command ({1:s}:{2:d})", cmd.c_str(), path, lineNo);
        } else {
            error(errConfig, -1, "Unknown config file command '{0:s}' ({1:s}:{2:d})", cmd.c_str(), path, lineNo);
        }
    }
    free(line);
    fclose(f);
    // True once the file is open, however many lines were refused, so the search in read_config
    // ends here.
    return true;
}

void read_config(GlobalParams *params, const char *configPath, DeviceSettings *device)
{
    // An unreadable configPath falls back to the other files; without HOME the user file is
    // ".xpdfrc" in the current folder, and when program_folder fails the last is "xpdfrc" there
    // too.
    if (configPath && *configPath && read_config_file(params, configPath, device))
        return;
    const char *home = getenv("HOME");
    std::string user = home && *home ? std::string(home) + "/.xpdfrc" : std::string(".xpdfrc");
    if (read_config_file(params, user.c_str(), device))
        return;
    std::string sys = program_folder() + "xpdfrc";
    read_config_file(params, sys.c_str(), device);
}
