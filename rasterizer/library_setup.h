// Set-up of the PDF library: error reports, font folders and the configuration file.
#pragma once

class GlobalParams;
class GooString;

// Reports of the PDF library go to stderr as "<category> (<pos>): <msg>" or "<category>: <msg>",
// silenced while the library's quiet setting is on.
void install_error_report();

// Registers every font file of a folder (.pfa .pfb .ttf .otf .ttc) under its base name, so
// that "PSFonts/Helvetica.pfb" stands in for Helvetica. A missing folder is skipped.
void addFontDir(GlobalParams *params, const GooString *dir);

// Settings of the configuration file that belong to the output device.
struct DeviceSettings {
    bool enableFreeType = true;
    bool fontAntialias = true;
};

// Reads the configuration: configPath when given and a readable regular file, else ~/.xpdfrc,
// else "xpdfrc" in the program's folder; none is required. Unknown commands and bad values are reported as
// "Config Error" with the file and line, and reading goes on.
void read_config(GlobalParams *params, const char *configPath, DeviceSettings *device);

// Reads one configuration file; returns false when it cannot be opened or is not a regular file.
bool read_config_file(GlobalParams *params, const char *path, DeviceSettings *device);
