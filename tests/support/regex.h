// <regex> for the tests. GCC 12 with the sanitizers and optimisation warns
// (-Wmaybe-uninitialized) inside its own std::function copies that <regex>
// instantiates, a false report that -Werror turns into a failed build; the
// warning is silenced for that header only.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
