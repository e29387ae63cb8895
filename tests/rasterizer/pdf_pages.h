// Small PDF documents made by the tests themselves.
#pragma once

#include <string>
#include <vector>

// Writes a document with one page per media box ("0 0 612 792"); every page draws the same
// small blue square from one shared content stream. Returns false when the file cannot be
// written.
bool write_pdf_pages(const std::string &path, const std::vector<std::string> &mediaBoxes);
