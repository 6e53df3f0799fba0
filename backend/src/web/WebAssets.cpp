/*
 * Answers lookups of the web files built into the executable from an in-memory table keyed by URL
 * path. A static initializer fills programTable before main. tableInUse points at that table and
 * can be redirected to a test table and back; release/acquire ordering lets a lookup see the table
 * fully built. unscrambledBytes undoes the XOR with kEmbeddedAssetKey and yields the stored gzip
 * stream.
 */
#include "web/WebAssets.h"

#include <atomic>

namespace vantorel {

namespace {

// Filled before main and never changed afterwards, so lookups from the worker threads need no lock.
EmbeddedAssetTable programTable;

std::atomic<const EmbeddedAssetTable*> tableInUse{&programTable};

// Defined after programTable in this file, so the table is constructed before this initializer
// fills it.
struct EmbeddedAssetsInitializer {
    EmbeddedAssetsInitializer() { initEmbeddedAssets(); }
} embeddedAssetsInitializer;

} // namespace

EmbeddedAssetTable makeEmbeddedAssetTable(std::span<const EmbeddedAssetRow> rows) {
    EmbeddedAssetTable table;
    table.reserve(rows.size());
    // emplace keeps the first row when a path appears twice.
    for (const EmbeddedAssetRow& row : rows) table.emplace(row.path, row.asset);
    return table;
}

void initEmbeddedAssets() { programTable = makeEmbeddedAssetTable(webAssetRows()); }

const EmbeddedAsset* findEmbeddedAsset(const std::string& path) {
    const EmbeddedAssetTable& table = *tableInUse.load(std::memory_order_acquire);
    const auto found = table.find(path);
    return found == table.end() ? nullptr : &found->second;
}

void setEmbeddedAssetsForTesting(const EmbeddedAssetTable* table) {
    tableInUse.store(table != nullptr ? table : &programTable, std::memory_order_release);
}

std::string unscrambledBytes(const EmbeddedAsset& asset) {
    std::string bytes(static_cast<std::size_t>(asset.size), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(asset.data[i] ^ kEmbeddedAssetKey[i % kEmbeddedAssetKey.size()]);
    }
    return bytes;
}

} // namespace vantorel
