// The tools' command lines (see tool_args.h).
#include "tools/tool_args.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cjson/cJSON.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <unistd.h>

ToolArgs::ToolArgs(const char* tool, const char* synopsis, const char* about, std::vector<TOOL_OPTION_S> options)
    : tool_(tool), synopsis_(synopsis), about_(about), options_(std::move(options))
{
}

// Names must match exactly, and the first matching entry wins. A "--name=value" argument has
// already had its value cut off by Parse before the lookup.
const TOOL_OPTION_S* ToolArgs::Find(const std::string& name) const
{
    for (const TOOL_OPTION_S& option : options_) {
        if (name == option.pszName)
            return &option;
    }
    return nullptr;
}

// The left column is as wide as its longest entry, "-h, --help" included. With only "--port N" (8
// characters) as an option, the width is 10.
void ToolArgs::Help() const
{
    printf("usage: %s %s\n\n%s\n\noptions:\n", tool_.c_str(), synopsis_.c_str(), about_.c_str());
    std::vector<std::pair<std::string, std::string>> rows;
    size_t width = 0;
    for (const TOOL_OPTION_S& option : options_) {
        std::string left = option.pszName;
        if (option.pszValue != nullptr)
            left += std::string(" ") + option.pszValue;
        width = std::max(width, left.size());
        rows.emplace_back(left, option.pszHelp);
    }
    rows.emplace_back("-h, --help", "print this help and exit");
    width = std::max(width, rows.back().first.size());
    for (const auto& [left, help] : rows) {
        // Further lines of a help text line up under its first.
        std::string text;
        // Each line break in a help text is followed by 2 + width + 2 spaces, the same indent the
        // printf below gives the first line.
        for (char c : help)
            text += c == '\n' ? "\n  " + std::string(width + 2, ' ') : std::string(1, c);
        printf("  %-*s  %s\n", static_cast<int>(width), left.c_str(), text.c_str());
    }
}

// Callers return this value from main; the tools document it as exit status 2.
int ToolArgs::Fail(const std::string& text) const
{
    fprintf(stderr, "%s: %s\nusage: %s %s\n(%s --help explains every option)\n", tool_.c_str(), text.c_str(),
            tool_.c_str(), synopsis_.c_str(), tool_.c_str());
    return TOOL_USAGE_ERROR;
}

int ToolArgs::Error(const std::string& text) const
{
    fprintf(stderr, "%s: %s\n", tool_.c_str(), text.c_str());
    return 1;
}

// Reads argv in two passes. The first only looks for help; the second sorts arguments into
// operands_ and given_ and stops at the first error.
int ToolArgs::Parse(int argc, char** argv)
{
    // Help wins over every error, wherever it stands.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--")
            break;
        if (arg == "--help" || arg == "-h") {
            Help();
            return 0;
        }
    }
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" and anything not starting with '-' is an operand, as is every argument after
        // "--".
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            operands_.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        std::string value;
        bool inlineValue = false;
        const size_t eq = arg.find('=');
        // Only long options take an inline "=value". "-x=1" is looked up whole and reported as an
        // unknown option.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.erase(eq);
            inlineValue = true;
        }
        const TOOL_OPTION_S* option = Find(arg);
        if (option == nullptr)
            return Fail("unknown option " + arg);
        if (option->enValue == TOOL_SWITCH) {
            if (inlineValue)
                return Fail(arg + " takes no value");
            given_.emplace_back(arg, "");
            continue;
        }
        // The next argument is taken as the value even if it starts with '-'. For example, "--tty1
        // -h" would take "-h" as the value, but help already won in the first pass.
        if (!inlineValue) {
            if (i + 1 >= argc)
                return Fail(arg + " needs a value (" + arg + " " + option->pszValue + ")");
            value = argv[++i];
        }
        long long number = 0;
        if (option->enValue == TOOL_NUMBER && !TOOL_ParseNumber(value, option->s64Min, option->s64Max, &number))
            return Fail(arg + " " + value + ": not a whole number from " + std::to_string(option->s64Min) + " to " +
                        std::to_string(option->s64Max));
        // given_ keeps every occurrence in order, repeats included; Text and Number use the last
        // one.
        given_.emplace_back(arg, value);
    }
    return -1;
}

bool ToolArgs::Given(const char* name) const
{
    for (const auto& entry : given_) {
        if (entry.first == name)
            return true;
    }
    return false;
}

// Repeated options overwrite each other in the loop, so the last one given wins.
std::string ToolArgs::Text(const char* name, const std::string& fallback) const
{
    std::string value = fallback;
    for (const auto& entry : given_) {
        if (entry.first == name)
            value = entry.second;
    }
    return value;
}

// Each occurrence is parsed over the full range. An occurrence that does not parse leaves the
// previous value in place, so a non-number given to a text option keeps the fallback.
long long ToolArgs::Number(const char* name, long long fallback) const
{
    long long number = fallback;
    for (const auto& entry : given_) {
        if (entry.first == name)
            TOOL_ParseNumber(entry.second, LLONG_MIN, LLONG_MAX, &number);
    }
    return number;
}

// "-12" is checked for digits from position 1. "-", "", "+5" and " 5" are all refused. An
// out-of-range value such as "99999999999999999999" sets errno and is refused too.
bool TOOL_ParseNumber(const std::string& text, long long min, long long max, long long* out)
{
    // strtoll would skip leading blanks and take "+5".
    const size_t digits = text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0);
    if (text.empty() || text == "-" || digits != std::string::npos)
        return false;
    errno = 0;
    const long long value = strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || value < min || value > max)
        return false;
    *out = value;
    return true;
}

// With the working directory /home/u, "./run/" becomes "run/", then "/home/u/run/", then
// "/home/u/run" once the trailing slashes are stripped. "." gives the working directory itself. If
// getcwd fails, the path comes back unchanged and still relative.
std::string TOOL_Absolute(const std::string& path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    std::string rel = path;
    while (rel.compare(0, 2, "./") == 0)
        rel.erase(0, 2);
    std::string abs = std::string(cwd) + (rel.empty() || rel == "." ? "" : "/" + rel);
    while (abs.size() > 1 && abs.back() == '/')
        abs.pop_back();
    return abs;
}

bool TOOL_RtspUrl(const std::string& text, std::string* why)
{
    std::string problem;
    const std::string scheme = "rtsp://";
    const size_t start = scheme.size();
    const size_t end = std::min(text.find('/', start), text.size());
    // What a user name and password leave of the authority.
    const size_t at = text.rfind('@', end);
    const size_t from = at != std::string::npos && at >= start ? at + 1 : start;
    const std::string authority = end > from ? text.substr(from, end - from) : "";
    const size_t colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    long long port = 0;
    if (text.size() < start || strncasecmp(text.c_str(), scheme.c_str(), start) != 0)
        problem = "not an rtsp:// URL";
    else if (text.find_first_of(" \t\r\n") != std::string::npos)
        problem = "a URL has no blanks";
    else if (host.empty())
        problem = "no host in the URL";
    else if (colon != std::string::npos && !TOOL_ParseNumber(authority.substr(colon + 1), 1, 65535, &port))
        problem = "the port is not a number from 1 to 65535";
    if (why != nullptr)
        *why = problem;
    return problem.empty();
}

bool TOOL_Ipv4(const std::string& text)
{
    in_addr addr{};
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

bool TOOL_Ipv4Group(const std::string& text)
{
    in_addr addr{};
    return inet_pton(AF_INET, text.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 28) == 0xE;
}

// The last argument, 1, makes text after a complete JSON value an error. The message gives the
// 1-based position where parsing stopped and up to 20 characters from there.
bool TOOL_Json(const std::string& text, std::string* why)
{
    const char* parseEnd = nullptr;
    cJSON* json = cJSON_ParseWithOpts(text.c_str(), &parseEnd, 1);
    if (json != nullptr) {
        cJSON_Delete(json);
        return true;
    }
    const size_t at = parseEnd != nullptr ? static_cast<size_t>(parseEnd - text.c_str()) : 0;
    *why = "error at character " + std::to_string(at + 1) + " (\"" + text.substr(std::min(at, text.size()), 20) + "\")";
    return false;
}
