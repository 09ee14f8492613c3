// Host layer: the runner of outside programs (see host_runner.h).
//
// Any thread may run a command; the rule table and the table of open streams
// are guarded by one mutex. Command lines are recorded with one append each so
// that lines of different threads never mix.
#include "platform/host_runner.h"

#include "platform/host_reset.h"
#include "platform/host_root.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

struct Rule {
    std::string prefix;
    int status;
    std::string output;
};

std::mutex s_mutex;
std::vector<Rule> s_rules;
std::map<FILE*, int> s_open;

std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

Rule lookup(const char* cmd)
{
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        for (const Rule& r : s_rules) {
            if (strncmp(cmd, r.prefix.c_str(), r.prefix.size()) == 0)
                return r;
        }
    }
    std::istringstream in(HOST_ReadRecord("script"));
    std::string line;
    while (std::getline(in, line)) {
        size_t tab1 = line.find('\t');
        if (tab1 == std::string::npos)
            continue;
        size_t tab2 = line.find('\t', tab1 + 1);
        std::string prefix = line.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab1 - 1);
        if (strncmp(cmd, prefix.c_str(), prefix.size()) != 0)
            continue;
        Rule r{prefix, atoi(line.substr(0, tab1).c_str()), std::string()};
        if (tab2 != std::string::npos)
            r.output = unescape(line.substr(tab2 + 1));
        return r;
    }
    return Rule{std::string(), 0, std::string()};
}

int wait_status(int exitStatus)
{
    return (exitStatus & 0xff) << 8;
}

// An argument as a POSIX shell would need it written to stay one word: bare
// when it holds only harmless characters, else in single quotes, and in $'...'
// with escapes when it holds control characters, so that a record line can
// never be broken or mistaken by what an argument holds.
std::string quote_arg(const std::string& arg)
{
    static const char kBare[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    if (!arg.empty() && arg.find_first_not_of(kBare) == std::string::npos)
        return arg;
    bool bControl = false;
    for (unsigned char c : arg)
        bControl = bControl || c < 0x20 || c == 0x7f;
    if (!bControl) {
        std::string out = "'";
        for (char c : arg)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    std::string out = "$'";
    for (unsigned char c : arg) {
        char esc[8];
        if (c == '\\' || c == '\'')
            snprintf(esc, sizeof esc, "\\%c", c);
        else if (c == '\n')
            snprintf(esc, sizeof esc, "\\n");
        else if (c == '\t')
            snprintf(esc, sizeof esc, "\\t");
        else if (c < 0x20 || c == 0x7f)
            snprintf(esc, sizeof esc, "\\x%02x", c);
        else
            snprintf(esc, sizeof esc, "%c", c);
        out += esc;
    }
    return out + "'";
}

// The recorded line of an argument vector; empty for a missing program.
std::string argv_line(const char* const argv[])
{
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0')
        return std::string();
    std::string line;
    for (size_t i = 0; argv[i] != nullptr; ++i)
        line += (i ? " " : "") + quote_arg(argv[i]);
    return line;
}

// The seconds "reboot -d N" waits before the reset; 0 without "-d".
int reboot_delay(const char* cmd)
{
    const char* d = strstr(cmd, " -d ");
    return d != nullptr ? atoi(d + 4) : 0;
}

} // namespace

int HOST_System(const char* cmd)
{
    if (cmd == nullptr)
        return -1;
    HOST_Record("commands.log", cmd);
    if (strncmp(cmd, "reboot", 6) == 0)
        HOST_BoardReset(std::string("reboot command: ") + cmd, reboot_delay(cmd));
    return wait_status(lookup(cmd).status);
}

FILE* HOST_Popen(const char* cmd, const char* mode)
{
    if (cmd == nullptr || mode == nullptr || (mode[0] != 'r' && mode[0] != 'w'))
        return nullptr;
    HOST_Record("commands.log", cmd);
    Rule r = lookup(cmd);
    // An anonymous memory file: nothing is made in the machine's /tmp.
    int fd = memfd_create("host-popen", MFD_CLOEXEC);
    FILE* fp = fd < 0 ? nullptr : fdopen(fd, "w+");
    if (fp == nullptr) {
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    if (mode[0] == 'r') {
        fwrite(r.output.data(), 1, r.output.size(), fp);
        rewind(fp);
    }
    std::lock_guard<std::mutex> lock(s_mutex);
    s_open[fp] = wait_status(r.status);
    return fp;
}

int HOST_SystemArgv(const char* const argv[])
{
    std::string line = argv_line(argv);
    return line.empty() ? -1 : HOST_System(line.c_str());
}

FILE* HOST_PopenArgv(const char* const argv[], const char* mode)
{
    std::string line = argv_line(argv);
    return line.empty() ? nullptr : HOST_Popen(line.c_str(), mode);
}

int HOST_Pclose(FILE* fp)
{
    if (fp == nullptr)
        return -1;
    int status = -1;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        auto it = s_open.find(fp);
        if (it != s_open.end()) {
            status = it->second;
            s_open.erase(it);
        }
    }
    fclose(fp);
    return status;
}

void HOST_ScriptCommand(const char* prefix, int exitStatus, const char* output)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_rules.push_back(Rule{prefix ? prefix : "", exitStatus, output ? output : ""});
}

void HOST_ScriptClear()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_rules.clear();
}
