#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel {

// What a streaming server's administration interface said to one title update.
struct AdminAnswer {
    bool ok = false;     // the server took the title
    std::string message; // the server's own words, or why the update failed; written to the log
    // Whole seconds the server took to answer when that was beyond the title update's budget; 0 when it
    // answered within it (or not at all).
    std::int64_t answeredAfterSeconds = 0;
    // Whether the words are the server's (Answered), or the server said nothing (NoAnswer), or the update
    // failed on the way (Failed: the network, a thread).
    enum class Source { Answered, NoAnswer, Failed } source = Source::Answered;
};

// The bytes every protocol client puts into a query: ASCII letters, digits, "-", ".", "_" and "~" stay,
// every other byte (UTF-8 sequences byte by byte) becomes "%" and two upper-case hex digits. A space is
// "%20", never "+", because the servers read the query as a path component.
std::string urlEncode(const std::string& text);

// A path (an Icecast mount) as a query value: as urlEncode, except that "/" stays, so the value reads as
// the path it is; the server decodes the value, so the path arrives as given. "&", "#", "%", "?" and
// blanks never end the value or start another parameter.
std::string urlEncodePath(const std::string& path);

// The text before the first carriage return or line feed; the whole text when it holds neither.
std::string firstLine(const std::string& text);

// The status of an HTTP status line ("HTTP/" and a version, a blank, three digits): 0 for any other line.
int httpStatus(const std::string& line);

// The request of a title update must fit into this many bytes: icecast2 reads at most 4095 bytes of a
// request and drops a longer one unanswered, its "/admin.cgi" included; the rest is a margin.
constexpr std::size_t kTitleRequestLimit = 4000;

// Who gets the title from the server: listeners of an MP3 or AAC stream (every Shoutcast stream) read it
// from the ICY metadata, inside a quoted field ("StreamTitle='...';") that a quote followed by a semicolon
// would end; an Ogg stream's listeners read it from the stream's comments, where a quote ends nothing.
enum class TitleField { Icy, OggComment };

// The characters the server is sent the title in. Latin1 where the listeners' players read ISO-8859-1
// (ICY metadata from a stock icecast2, which turns every character of a UTF-8 title that Latin-1 lacks into
// a numeric reference, and from a Shoutcast version 1 server, which passes the bytes on as they come);
// Utf8 where the title reaches listeners as UTF-8 (Ogg comments, a Shoutcast version 2 server).
enum class TitleCharset { Utf8, Latin1 };

// The name of the charset in a title update's "charset" parameter: "UTF-8" or "ISO-8859-1".
const char* charsetName(TitleCharset charset);

// The title a server is sent: every control character a blank (withoutControlCharacters), in Latin-1 the
// way latin1Title writes it where `charset` says so, and for an ICY field every "';" (which would end the
// field and let the rest forge fields of its own) made "' ;" -- every other quote stays. The text is then
// cut, at the end of a whole character (in Latin-1, of a character's whole transliteration or look-alike:
// "Shch", "..."), to the longest that urlEncode turns into at most `encodedBytes` bytes.
std::string titleForServer(const std::string& title, std::size_t encodedBytes, TitleField field = TitleField::Icy,
                           TitleCharset charset = TitleCharset::Utf8);

// The outcome of a title update whose server said nothing at all within `wait`: "no answer within N s".
std::string noAnswerText(std::chrono::milliseconds wait);

// The outcome of a title update from the raw bytes the server answered with. The status line decides,
// except that a 2xx answer whose <message> element says anything but "Metadata Update Successful"
// (in any case) is a refusal: servers answer refusals with 200 and the reason in that element.
AdminAnswer parseAdminAnswer(const std::string& answer);

} // namespace vantorel
