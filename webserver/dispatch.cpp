// Starting a parsed request. The least form: every request is answered
// "404 Not Found".
#include "webserver/httpd.h"

int httpd_request_begin(httpd_conn* hc, struct timeval* /*nowP*/)
{
    httpd_error_reply(hc, 404, httpd_status_title(404), "",
                      "The requested URL '%.80s' was not found on this server.\n", hc->encodedurl);
    return -1;
}
