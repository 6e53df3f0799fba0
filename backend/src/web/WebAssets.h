#pragma once

// The web interface compiled into the executable: one row per file of the web folder, produced at
// build time by backend/tools/EmbedWebAssets.cpp, so the service needs no web folder on disk.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

namespace vantorel {

// One embedded file. A plain value: handlers take a copy.
struct EmbeddedAsset {
    const unsigned char* data = nullptr; // the stored bytes: the gzip stream XOR kEmbeddedAssetKey
    std::uint64_t size = 0;              // stored bytes, also the reply's Content-Length
    const char* mime = "";               // the Content-Type value
    bool immutable = false;              // the name carries a content hash: cacheable for a year
    bool gzip = false;                   // the bytes are a gzip stream, sent as Content-Encoding gzip
};

// A row as the build step writes it.
struct EmbeddedAssetRow {
    const char* path; // "/" + the file's path inside the web folder
    EmbeddedAsset asset;
};

// The stored bytes are scrambled with this key (byte i with key byte i mod 32), so that the files do not
// show as plain text in the executable. The build step and EmbeddedFileHandler both take it from here.
inline constexpr std::array<unsigned char, 32> kEmbeddedAssetKey = {
    0xbf, 0x4f, 0xa0, 0x55, 0x51, 0x89, 0x9d, 0xd6, 0x32, 0xd8, 0xb0, 0x4a, 0x17, 0xf4, 0x6c, 0x7e,
    0x99, 0x0d, 0xa8, 0xab, 0x46, 0x3e, 0x9c, 0xb5, 0x52, 0x8c, 0xff, 0x0e, 0x27, 0x25, 0xcf, 0xf7,
};

// Exact, case-sensitive URL path -> row.
using EmbeddedAssetTable = std::unordered_map<std::string, EmbeddedAsset>;

// The rows of the program's web folder (generated at build time).
std::span<const EmbeddedAssetRow> webAssetRows();

EmbeddedAssetTable makeEmbeddedAssetTable(std::span<const EmbeddedAssetRow> rows);

// Fills the program's table from webAssetRows(); runs once, before main, from a static initializer.
void initEmbeddedAssets();

// The row for a path of the table in use, or null. Only a table lookup: no path is ever resolved on disk.
const EmbeddedAsset* findEmbeddedAsset(const std::string& path);

// Makes lookups use another table (null: the program's table again). The table must outlive its use.
void setEmbeddedAssetsForTesting(const EmbeddedAssetTable* table);

// The file as it was compressed: the stored bytes with the key removed.
std::string unscrambledBytes(const EmbeddedAsset& asset);

} // namespace vantorel
