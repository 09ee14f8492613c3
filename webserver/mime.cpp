// The type and encoding tables of the web server. The type table is sorted
// by extension in byte order (checked once, in debug builds, on first use), so
// that a lookup is a bisection. Lengths are taken with strlen at each compare
// of the short extension texts instead of being filled in at start: the
// tables are constant and shared by every thread.
#include "webserver/mime.h"

#include <cassert>
#include <cstddef>
#include <cstring>
#include <strings.h>

namespace {

// One row of a lookup table: an extension without its dot and the text it maps to.
struct Entry {
    const char* ext;
    const char* val;
};

// Compression suffixes that may stack after the real extension; webd_figure_mime searches this
// table with a linear scan and no case distinction, so its order does not matter.
constexpr Entry kEncodings[] = {
    {"Z", "compress"},
    {"gz", "gzip"},
    {"uu", "x-uuencode"},
};

// Extension to Content-Type. The extensions are lower case, so the byte order types_sorted checks
// with strcmp is the same order compare_ext bisects by. Some values hold a %s conversion and are
// returned as they stand, unformatted.
constexpr Entry kTypes[] = {
    {"a", "application/octet-stream"},
    {"aab", "application/x-authorware-bin"},
    {"aam", "application/x-authorware-map"},
    {"aas", "application/x-authorware-seg"},
    {"ai", "application/postscript"},
    {"aif", "audio/x-aiff"},
    {"aifc", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"asc", "text/plain; charset=%s"},
    {"asf", "video/x-ms-asf"},
    {"asx", "video/x-ms-asf"},
    {"au", "audio/basic"},
    {"avi", "video/x-msvideo"},
    {"bcpio", "application/x-bcpio"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"cdf", "application/x-netcdf"},
    {"class", "application/x-java-vm"},
    {"cpio", "application/x-cpio"},
    {"cpt", "application/mac-compactpro"},
    {"crl", "application/x-pkcs7-crl"},
    {"crt", "application/x-x509-ca-cert"},
    {"csh", "application/x-csh"},
    {"css", "text/css; charset=%s"},
    {"dcr", "application/x-director"},
    {"dir", "application/x-director"},
    {"djv", "image/vnd.djvu"},
    {"djvu", "image/vnd.djvu"},
    {"dll", "application/octet-stream"},
    {"dms", "application/octet-stream"},
    {"doc", "application/msword"},
    {"dtd", "text/xml; charset=%s"},
    {"dump", "application/octet-stream"},
    {"dvi", "application/x-dvi"},
    {"dxr", "application/x-director"},
    {"eps", "application/postscript"},
    {"etx", "text/x-setext"},
    {"exe", "application/octet-stream"},
    {"ez", "application/andrew-inset"},
    {"fgd", "application/x-director"},
    {"fh", "image/x-freehand"},
    {"fh4", "image/x-freehand"},
    {"fh5", "image/x-freehand"},
    {"fh7", "image/x-freehand"},
    {"fhc", "image/x-freehand"},
    {"gif", "image/gif"},
    {"gtar", "application/x-gtar"},
    {"hdf", "application/x-hdf"},
    {"hqx", "application/mac-binhex40"},
    {"htm", "text/html; charset=%s"},
    {"html", "text/html; charset=%s"},
    {"ice", "x-conference/x-cooltalk"},
    {"ief", "image/ief"},
    {"iges", "model/iges"},
    {"igs", "model/iges"},
    {"iv", "application/x-inventor"},
    {"jar", "application/x-java-archive"},
    {"jfif", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/x-javascript"},
    {"kar", "audio/midi"},
    {"kml", "application/vnd.google-earth.kml+xml"},
    {"kmz", "application/vnd.google-earth.kmz"},
    {"latex", "application/x-latex"},
    {"lha", "application/octet-stream"},
    {"loc", "application/xml-loc"},
    {"lzh", "application/octet-stream"},
    {"m3u", "audio/x-mpegurl"},
    {"man", "application/x-troff-man"},
    {"mathml", "application/mathml+xml"},
    {"me", "application/x-troff-me"},
    {"mesh", "model/mesh"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mif", "application/vnd.mif"},
    {"mime", "message/rfc822"},
    {"mml", "application/mathml+xml"},
    {"mov", "video/quicktime"},
    {"movie", "video/x-sgi-movie"},
    {"mp2", "audio/mpeg"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpe", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpga", "audio/mpeg"},
    {"ms", "application/x-troff-ms"},
    {"msh", "model/mesh"},
    {"mv", "video/x-sgi-movie"},
    {"mxu", "video/vnd.mpegurl"},
    {"nc", "application/x-netcdf"},
    {"o", "application/octet-stream"},
    {"oda", "application/oda"},
    {"ogg", "application/ogg"},
    {"pac", "application/x-ns-proxy-autoconfig"},
    {"pbm", "image/x-portable-bitmap"},
    {"pdb", "chemical/x-pdb"},
    {"pdf", "application/pdf"},
    {"pgm", "image/x-portable-graymap"},
    {"pgn", "application/x-chess-pgn"},
    {"png", "image/png"},
    {"pnm", "image/x-portable-anymap"},
    {"ppm", "image/x-portable-pixmap"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"ps", "application/postscript"},
    {"qt", "video/quicktime"},
    {"ra", "audio/x-realaudio"},
    {"ram", "audio/x-pn-realaudio"},
    {"ras", "image/x-cmu-raster"},
    {"rdf", "application/rdf+xml"},
    {"rgb", "image/x-rgb"},
    {"rm", "audio/x-pn-realaudio"},
    {"roff", "application/x-troff"},
    {"rpm", "audio/x-pn-realaudio-plugin"},
    {"rss", "application/rss+xml"},
    {"rtf", "text/rtf; charset=%s"},
    {"rtx", "text/richtext; charset=%s"},
    {"sgm", "text/sgml; charset=%s"},
    {"sgml", "text/sgml; charset=%s"},
    {"sh", "application/x-sh"},
    {"shar", "application/x-shar"},
    {"silo", "model/mesh"},
    {"sit", "application/x-stuffit"},
    {"skd", "application/x-koan"},
    {"skm", "application/x-koan"},
    {"skp", "application/x-koan"},
    {"skt", "application/x-koan"},
    {"smi", "application/smil"},
    {"smil", "application/smil"},
    {"snd", "audio/basic"},
    {"so", "application/octet-stream"},
    {"spl", "application/x-futuresplash"},
    {"src", "application/x-wais-source"},
    {"stc", "application/vnd.sun.xml.calc.template"},
    {"std", "application/vnd.sun.xml.draw.template"},
    {"sti", "application/vnd.sun.xml.impress.template"},
    {"stw", "application/vnd.sun.xml.writer.template"},
    {"sv4cpio", "application/x-sv4cpio"},
    {"sv4crc", "application/x-sv4crc"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"sxc", "application/vnd.sun.xml.calc"},
    {"sxd", "application/vnd.sun.xml.draw"},
    {"sxg", "application/vnd.sun.xml.writer.global"},
    {"sxi", "application/vnd.sun.xml.impress"},
    {"sxm", "application/vnd.sun.xml.math"},
    {"sxw", "application/vnd.sun.xml.writer"},
    {"t", "application/x-troff"},
    {"tar", "application/x-tar"},
    {"tcl", "application/x-tcl"},
    {"tex", "application/x-tex"},
    {"texi", "application/x-texinfo"},
    {"texinfo", "application/x-texinfo"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tr", "application/x-troff"},
    {"tsp", "application/dsptype"},
    {"tsv", "text/tab-separated-values; charset=%s"},
    {"txt", "text/plain; charset=%s"},
    {"ustar", "application/x-ustar"},
    {"vcd", "application/x-cdlink"},
    {"vrml", "model/vrml"},
    {"vx", "video/x-rad-screenplay"},
    {"wav", "audio/x-wav"},
    {"wax", "audio/x-ms-wax"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"wbxml", "application/vnd.wap.wbxml"},
    {"wm", "video/x-ms-wm"},
    {"wma", "audio/x-ms-wma"},
    {"wmd", "application/x-ms-wmd"},
    {"wml", "text/vnd.wap.wml"},
    {"wmlc", "application/vnd.wap.wmlc"},
    {"wmls", "text/vnd.wap.wmlscript"},
    {"wmlsc", "application/vnd.wap.wmlscriptc"},
    {"wmv", "video/x-ms-wmv"},
    {"wmx", "video/x-ms-wmx"},
    {"wmz", "application/x-ms-wmz"},
    {"wrl", "model/vrml"},
    {"wsrc", "application/x-wais-source"},
    {"wvx", "video/x-ms-wvx"},
    {"xbm", "image/x-xbitmap"},
    {"xht", "application/xhtml+xml; charset=%s"},
    {"xhtml", "application/xhtml+xml; charset=%s"},
    {"xls", "application/vnd.ms-excel"},
    {"xml", "text/xml; charset=%s"},
    {"xpm", "image/x-xpixmap"},
    {"xsl", "text/xml; charset=%s"},
    {"xwd", "image/x-xwindowdump"},
    {"xyz", "chemical/x-xyz"},
    {"zip", "application/zip"},
};
// Adding or removing a row means changing this count, and the row must go in its sorted place.
static_assert(sizeof kTypes / sizeof kTypes[0] == 193, "one entry per extension of the type table");

// The type a name gets when it has no dot, or when its last non-encoding extension is not in
// kTypes.
constexpr const char* kDefaultType = "text/plain; charset=%s";
// At most this many encodings are noted for one name.
constexpr int kMaxEncodings = 100;

// True when each extension is strictly greater than the one before it, so a duplicate also fails
// the check.
bool types_sorted()
{
    for (size_t i = 1; i < sizeof kTypes / sizeof kTypes[0]; ++i)
        if (strcmp(kTypes[i - 1].ext, kTypes[i].ext) >= 0)
            return false;
    return true;
}

// Compares an extension of `len` bytes with a table text: without regard to
// case over the shorter length, then by length.
int compare_ext(const char* ext, size_t len, const char* entry)
{
    // The table text ends at its NUL, but `ext` lies inside a longer name and ends only at `len`,
    // so only the table side may be measured with strlen.
    const size_t entryLen = strlen(entry);
    const int r = strncasecmp(ext, entry, len < entryLen ? len : entryLen);
    if (r != 0)
        return r;
    // Equal over the shorter length: the shorter text sorts first, so "fh" comes before "fh4" and
    // a lookup of "fh" does not match "fh4".
    return len < entryLen ? -1 : (len > entryLen ? 1 : 0);
}

// Exact match in length and letters, case aside, so "Z" and "z" both give "compress", while "gzip"
// does not match "gz".
const char* encoding_of(const char* ext, size_t len)
{
    for (const Entry& e : kEncodings)
        if (strlen(e.ext) == len && strncasecmp(ext, e.ext, len) == 0)
            return e.val;
    return nullptr;
}

// Bisection over the half-open range [lo, hi). An empty extension (a name ending in a dot)
// compares below every entry, so hi falls to 0 and the result is nullptr.
const char* type_of(const char* ext, size_t len)
{
    size_t lo = 0;
    size_t hi = sizeof kTypes / sizeof kTypes[0];
    while (lo < hi) {
        // Written as lo plus half the gap so the midpoint stays inside the range.
        const size_t mid = lo + (hi - lo) / 2;
        const int r = compare_ext(ext, len, kTypes[mid].ext);
        if (r == 0)
            return kTypes[mid].val;
        // The key sorts below kTypes[mid], so the upper half, mid included, is dropped.
        if (r < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

} // namespace

// Returns the content type of `pszName` and writes into `encodings` the encoding suffixes in the
// order they were applied, comma separated. Example: "a.tar.gz.uu" finds "uu" then "gz" while
// walking left, then "tar" as the type, and gives "application/x-tar" with encodings
// "gzip,x-uuencode".
const char* webd_figure_mime(const char* pszName, std::string* encodings)
{
    // A function-local static is set once, on the first call, even when several threads call at
    // once; the assert line itself vanishes under NDEBUG.
    static const bool sorted = types_sorted();
    assert(sorted && "the type table must stay sorted for its bisection");
    (void)sorted;

    // The encodings found from the right end; they are written out in reverse below.
    const char* found[kMaxEncodings];
    int count = 0;
    const char* type = kDefaultType;
    // The name's end, stepping left one extension at a time.
    size_t end = strlen(pszName);
    for (;;) {
        // Searches only the first `end` bytes, so each pass finds the dot left of the one already
        // handled.
        const char* dot = static_cast<const char*>(memrchr(pszName, '.', end));
        if (dot == nullptr)
            break;
        const char* ext = dot + 1;
        // For "page.html.gz" on the first pass, end is 12 and ext starts at index 10, giving len 2
        // ("gz"); on the next pass end is 9 and "html" has len 4.
        const size_t len = end - static_cast<size_t>(ext - pszName);
        // Once kMaxEncodings are stored, a further suffix is no longer taken as an encoding but
        // looked up as a type, which keeps `found` within its bounds.
        const char* enc = count < kMaxEncodings ? encoding_of(ext, len) : nullptr;
        // The first extension that is not an encoding decides the type and ends the walk; any dots
        // further left are never looked at.
        if (enc == nullptr) {
            const char* t = type_of(ext, len);
            if (t != nullptr)
                type = t;
            // An unknown extension keeps kDefaultType, so "x.gz" gives encoding "gzip" with the
            // default type.
            break;
        }
        found[count++] = enc;
        end = static_cast<size_t>(dot - pszName);
    }
    // The output is cleared even when nothing is found, so a name without an encoding leaves
    // `encodings` empty.
    encodings->clear();
    // Reversed so the innermost suffix, applied first, comes first.
    for (int i = count - 1; i >= 0; --i) {
        if (!encodings->empty())
            *encodings += ',';
        *encodings += found[i];
    }
    return type;
}
