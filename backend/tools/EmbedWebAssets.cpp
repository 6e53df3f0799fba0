// Build step: turns a web folder into the table of embedded files that the service serves.
//
//   vantorel_embed_web_assets <web folder> <output .cpp> <function name>
//
// Every regular file becomes one row under "/" + its path in the folder, stored gzip-compressed (no
// name, time stamp 0) and XOR-ed with kEmbeddedAssetKey. The output depends on the folder's contents
// only: rows are sorted by path and nothing about the machine, the time or the folder's location is
// written, so an unchanged folder gives the same bytes. The file is rewritten only when its text
// changes, so an unchanged folder also recompiles nothing.

#include "web/WebAssets.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Kind {
    const char* extension;
    const char* mime;
};

// The web build's kinds of file. Text types carry their charset, as the browser needs it for scripts
// and pages served without a <meta charset>.
const Kind kKinds[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".map", "application/json; charset=utf-8"},
    {".webmanifest", "application/manifest+json; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},
};
constexpr const char* kUnknownKind = "application/octet-stream";

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

const char* mimeOf(const std::string& urlPath) {
    const std::string lower = lowerAscii(urlPath);
    for (const Kind& kind : kKinds) {
        const std::string ext = kind.extension;
        if (lower.size() > ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) {
            return kind.mime;
        }
    }
    return nullptr;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    return bytes;
}

// A gzip stream without a file name and with time stamp 0, so it depends on the bytes alone.
std::string gzipped(const std::string& bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("zlib cannot start a gzip stream");
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const std::size_t written = out.size() - stream.avail_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("zlib could not compress a file");
    out.resize(written);
    return out;
}

// A C++ string literal; anything but printable ASCII as a three-digit octal escape, which never runs on
// into the next character.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", c);
            out += escaped;
        }
    }
    return out + "\"";
}

struct Row {
    std::string urlPath;
    fs::path file;
};

std::vector<Row> rowsOf(const fs::path& folder) {
    std::vector<Row> rows;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        rows.push_back({"/" + fs::relative(entry.path(), folder).generic_string(), entry.path()});
    }
    // Byte order, not the directory's: the output must not depend on how the file system lists names.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.urlPath < b.urlPath; });
    return rows;
}

std::string tableSource(const fs::path& folder, const std::string& function) {
    std::ostringstream out;
    out << "// Generated by vantorel_embed_web_assets from the web folder; do not edit.\n"
           "#include \"web/WebAssets.h\"\n\nnamespace vantorel {\n\nnamespace {\n\n";
    const std::vector<Row> rows = rowsOf(folder);
    std::vector<std::string> mimes;
    std::vector<std::size_t> sizes;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const char* mime = mimeOf(rows[index].urlPath);
        if (mime == nullptr) {
            std::cerr << "warning: no type known for web file '" << rows[index].urlPath << "'; served as "
                      << kUnknownKind << "\n";
            mime = kUnknownKind;
        }
        mimes.push_back(mime);
        std::string stored = gzipped(readFile(rows[index].file));
        for (std::size_t i = 0; i < stored.size(); ++i) {
            stored[i] = static_cast<char>(static_cast<unsigned char>(stored[i]) ^
                                          vantorel::kEmbeddedAssetKey[i % vantorel::kEmbeddedAssetKey.size()]);
        }
        sizes.push_back(stored.size());
        out << "// " << literal(rows[index].urlPath) << "\nconst unsigned char kAsset" << index << "[] = {";
        for (std::size_t i = 0; i < stored.size(); ++i) {
            out << (i % 24 == 0 ? "\n" : "") << static_cast<unsigned>(static_cast<unsigned char>(stored[i])) << ",";
        }
        out << "\n};\n\n";
    }
    if (!rows.empty()) {
        out << "const EmbeddedAssetRow kRows[] = {\n";
        for (std::size_t index = 0; index < rows.size(); ++index) {
            const bool immutable = rows[index].urlPath.rfind("/assets/", 0) == 0;
            out << "    {" << literal(rows[index].urlPath) << ", {kAsset" << index << ", " << sizes[index] << "u, "
                << literal(mimes[index]) << ", " << (immutable ? "true" : "false") << ", true}},\n";
        }
        out << "};\n\n";
    }
    out << "} // namespace\n\nstd::span<const EmbeddedAssetRow> " << function << "() { return "
        << (rows.empty() ? "{}" : "kRows") << "; }\n\n} // namespace vantorel\n";
    return out.str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " <web folder> <output .cpp> <function name>\n";
        return 2;
    }
    try {
        const fs::path folder = argv[1];
        const fs::path output = argv[2];
        if (!fs::is_directory(folder)) throw std::runtime_error("web folder " + folder.string() + " does not exist");
        const std::string source = tableSource(folder, argv[3]);
        if (fs::exists(output) && readFile(output) == source) return 0;
        if (output.has_parent_path()) fs::create_directories(output.parent_path());
        const fs::path temporary = output.string() + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << source;
            if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
        }
        fs::rename(temporary, output);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vantorel_embed_web_assets: " << e.what() << "\n";
        return 1;
    }
}
