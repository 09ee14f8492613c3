// Host layer: the runner of outside programs (see host_runner.h).
//
// Any thread may run a command; the rule table and the table of open streams
// are guarded by one mutex. Command lines are recorded with one append each so
// that lines of different threads never mix.
#include "platform/host_runner.h"

#include "platform/host_root.h"

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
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
    std::ifstream in(HOST_RecordPath("script"));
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

} // namespace

int HOST_System(const char* cmd)
{
    if (cmd == nullptr)
        return -1;
    HOST_Record("commands.log", cmd);
    if (strncmp(cmd, "reboot", 6) == 0)
        HOST_Record("board_resets", std::string("reboot command: ") + cmd);
    return wait_status(lookup(cmd).status);
}

FILE* HOST_Popen(const char* cmd, const char* mode)
{
    if (cmd == nullptr || mode == nullptr || (mode[0] != 'r' && mode[0] != 'w'))
        return nullptr;
    HOST_Record("commands.log", cmd);
    Rule r = lookup(cmd);
    FILE* fp = tmpfile();
    if (fp == nullptr)
        return nullptr;
    if (mode[0] == 'r') {
        fwrite(r.output.data(), 1, r.output.size(), fp);
        rewind(fp);
    }
    std::lock_guard<std::mutex> lock(s_mutex);
    s_open[fp] = wait_status(r.status);
    return fp;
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
