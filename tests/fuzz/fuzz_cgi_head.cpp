// Fuzzes what the web server reads from outside text of its own: a CGI
// program's header block (status), a request's command name and a served
// file's name (type and encodings).
#include "webserver/icgi.h"
#include "webserver/listing_cgi.h"
#include "webserver/mime.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int status = webd_cgi_status(reinterpret_cast<const char*>(data), size);
    (void)webd_cgi_status_title(status);
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int cmd = webd_icgi_command(text.c_str());
    if (cmd < -1 || cmd > WEBD_ICGI_IR_DATA)
        __builtin_trap();
    std::string encodings;
    if (webd_figure_mime(text.c_str(), &encodings) == nullptr)
        __builtin_trap();
    return 0;
}
