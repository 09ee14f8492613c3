// Content type and content encodings of a served file, taken from its name.
// Pure lookups over two constant tables; any thread.
#pragma once

#include <string>

// The type for `pszName` (may hold "%s" for the server's character set),
// and in `encodings` the encodings its trailing extensions name, joined with
// "," in the order they stand ("x.tar.gz.uu" gives "gzip,x-uuencode").
const char* webd_figure_mime(const char* pszName, std::string* encodings);
