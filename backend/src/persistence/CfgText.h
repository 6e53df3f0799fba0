#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vantorel {

// The line syntax of "vantorel.cfg", shared by its reader and its writer so that what one writes the
// other reads back unchanged.
//
// One setting per line, "key = value" or "key: value"; blanks around key and value are dropped; a line
// whose first non-blank character is "#" or "!" is a comment. In a value, "\t", "\r", "\n" and "\f" stand
// for those characters, a backslash at the end of a line joins the next line to the value, and a
// backslash before any other character stands for that character itself, so "\\" is one backslash and
// "\ " a blank that is kept even at either end of the value. Keys are taken as they stand. No "${...}"
// reference is expanded here.

// The byte order mark some editors write at the start of a UTF-8 file (Notepad, and many Windows editors).
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The length of the byte order mark at the start of `text`: 3, or 0 without one.
std::size_t cfgByteOrderMarkLength(const std::string& text);

// Every key of the text with its value, the last line of a key winning; a byte order mark at its start is
// passed over. Never throws but for memory.
std::map<std::string, std::string> parseCfgText(const std::string& text);

// The value as a line must hold it for parseCfgText to give it back exactly: every backslash doubled,
// and the blanks at either end protected by a backslash. Line breaks cannot be held (the writer refuses
// them before they get here).
std::string escapeCfgValue(const std::string& value);

// True when the next line of the file belongs to this one's value: the line is no comment and ends in an
// odd number of backslashes.
bool cfgLineContinues(const std::string& line);

// The same for a line that itself goes on a value from the line before: it ends in an odd number of
// backslashes, whatever it holds.
bool cfgValueGoesOn(const std::string& line);

} // namespace vantorel
