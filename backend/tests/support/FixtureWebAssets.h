#pragma once

// The asset tables the build makes for the tests (backend/tests/CMakeLists.txt) with the program's own
// build step, and helpers to read rows back.

#include "web/WebAssets.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>

namespace vantorel {

// backend/tests/web/webroot: a hashed script and style sheet under "assets/", an SVG, the entry page and
// a page in a sub-folder.
std::span<const EmbeddedAssetRow> fixtureWebAssetRows();
// An empty folder.
std::span<const EmbeddedAssetRow> emptyWebAssetRows();

} // namespace vantorel

namespace vantorel::test {

// Decompresses a whole gzip stream; throws when it is not one or does not end.
inline std::string gunzip(const std::string& compressed) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    char piece[16384];
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(piece, sizeof piece - stream.avail_out);
    }
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) throw std::runtime_error("not one complete gzip stream");
    return out;
}

inline std::string readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace vantorel::test
