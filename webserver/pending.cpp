// Least forms of the dispatch side's routines that the server core calls,
// until they are built: no virtual hosts, and an in-process CGI that refuses
// every command.
#include "webserver/httpd.h"

#include <cstdio>
#include <cstring>

int vhost_map(httpd_conn* /*hc*/)
{
    return -1;
}

int Webserver_IcgiProc(httpd_conn* /*hc*/, WEBD_CGI_PRINT_FN /*print*/, ICGI_RESULT_S* result, int /*https*/)
{
    if (result == nullptr)
        return -1;
    result->handled = 1;
    result->kind = 0;
    result->status = 400;
    snprintf(result->title, sizeof result->title, "%s", "badrequest Error");
    result->extraheads[0] = '\0';
    snprintf(result->contenttype, sizeof result->contenttype, "%s", "text/html; charset=%s");
    return -1;
}
