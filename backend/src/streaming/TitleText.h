#pragma once

#include "streaming/StreamMetadata.h"

#include <Poco/DOM/Document.h>
#include <Poco/JSON/Object.h>

#include <string>
#include <vector>

namespace vantorel {

// Title texts arrive from browsers, from a file another program writes and from any UDP sender, in
// whatever encoding and shape those use. Everything here is stateless and safe on any thread; nothing
// throws on any input.

// The bytes as valid UTF-8: a leading UTF-8 signature (in a text longer than the signature) is dropped,
// valid UTF-8 comes back unchanged, and in a text that is not valid UTF-8 every byte that starts no
// valid sequence is read as one Windows-1252 character (its unassigned positions as U+FFFD), so Latin-1
// and Windows-1252 titles come out right and mixed texts keep their UTF-8 parts.
std::string toUtf8(const std::string& bytes);

// The text with every control character made a blank, each run of them one blank: the C0 controls (NUL,
// tab, carriage return, line feed...), DEL and, in valid UTF-8, the C1 controls (U+0080 to U+009F). A title
// is one line: the servers hand it to listeners inside a field that a line break ends (a NUL ends it for
// icecast2 even earlier), and a log or a page shows it on one line. Bytes that are not valid UTF-8 stay.
std::string withoutControlCharacters(const std::string& text);

// The text (UTF-8; any bytes are read as toUtf8 reads them) as ISO-8859-1 bytes, for listeners whose
// players read titles in Latin-1: every character Latin-1 has is its own byte (a letter followed by a
// combining accent becomes the accented letter where Latin-1 has it), typographic marks become their ASCII
// look-alikes (curly quotes and apostrophes "'" and "\"", dashes "-", the ellipsis "..."), other Latin
// letters their base letters ("Ł" "L", "œ" "oe"), Cyrillic and Greek letters their Latin
// transliteration, and what none of that reaches (Chinese, Japanese, symbols) is dropped, with the blanks
// around it made one. Never a numeric reference, never a byte of a UTF-8 sequence. With `characterEnds`,
// the offsets in the result at which each character of the text that left something ends (in order, the
// last one the result's size): where a cut keeps a transliteration ("Shch") or a look-alike ("...") whole.
std::string latin1Title(const std::string& text, std::vector<std::size_t>* characterEnds = nullptr);

// When the formatted line is empty: artist + " - " + title when both are there, else whichever is.
// A formatted line that is not empty stays.
void applyDisplayLine(StreamMetadata& metadata);

// The title record read from a title text: JSON, XML, KEY=value lines or one line "artist - title".
// `source` is copied into the record; the timestamp stays 0.
StreamMetadata parseMetadata(const std::string& text, const std::string& source);

// The first of `keys` among the object's top-level members whose value, in text form and trimmed, is
// not empty; the empty text when none is.
std::string firstJsonText(const Poco::JSON::Object& object, const std::vector<std::string>& keys);

// For each name in turn, the trimmed text below the first element of that name (document order, any
// depth); the first that is not empty wins. A null document gives the empty text.
std::string firstXmlText(const Poco::XML::Document* document, const std::vector<std::string>& names);

} // namespace vantorel
