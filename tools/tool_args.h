// The command line of every tool in tools/: one table of options per tool,
// read here the same way for all of them, so that each tool answers --help
// and -h with its usage and every option explained (on standard output, exit
// 0, before anything is sent or started), and refuses an unknown option, a
// missing value or a number out of range on standard error, naming the
// argument, with exit status 2 (TOOL_USAGE_ERROR).
//
// getopt_long was the other choice: it neither prints the options' help nor
// checks numbers, and its messages do not follow the tools' "tool: ..." form.
// Uses nothing of the system.
#pragma once

#include <string>
#include <vector>

// A tool's exit status for a wrong command line.
constexpr int TOOL_USAGE_ERROR = 2;

enum TOOL_VALUE_E {
    TOOL_SWITCH, // takes no value
    TOOL_TEXT,   // takes any text
    TOOL_NUMBER, // takes a whole number from s64Min to s64Max
};

struct TOOL_OPTION_S {
    const char* pszName; // "--port", or a short option such as "-o"
    TOOL_VALUE_E enValue;
    const char* pszValue; // the value's name in the help ("N", "FILE"); null for a switch
    const char* pszHelp;  // one line or more (joined by '\n')
    long long s64Min = 0;
    long long s64Max = 0;
};

class ToolArgs {
  public:
    // `synopsis` follows the tool's name on the usage line; `about` is the
    // text printed between the usage line and the options.
    ToolArgs(const char* tool, const char* synopsis, const char* about, std::vector<TOOL_OPTION_S> options);

    // Reads argv[1..]. Returns -1 when the tool is to run; otherwise the exit
    // status the tool ends with at once: 0 after the help (--help or -h
    // anywhere), TOOL_USAGE_ERROR after a message on standard error. "--"
    // ends the options; "--name=value" is taken as "--name value".
    int Parse(int argc, char** argv);

    bool Given(const char* name) const;
    // The option's last value, or `fallback` when it was not given.
    std::string Text(const char* name, const std::string& fallback = "") const;
    long long Number(const char* name, long long fallback) const;
    const std::vector<std::string>& Operands() const { return operands_; }

    // Prints "tool: text" and the usage line on standard error; returns
    // TOOL_USAGE_ERROR, for the tool's own checks of the command line.
    int Fail(const std::string& text) const;
    // Prints "tool: text" on standard error and returns 1: a failure that is
    // not the command line's.
    int Error(const std::string& text) const;

  private:
    const TOOL_OPTION_S* Find(const std::string& name) const;
    void Help() const;

    std::string tool_;
    std::string synopsis_;
    std::string about_;
    std::vector<TOOL_OPTION_S> options_;
    std::vector<std::pair<std::string, std::string>> given_; // name, value
    std::vector<std::string> operands_;
};

// A whole decimal number from `min` to `max`, nothing before or after it.
bool TOOL_ParseNumber(const std::string& text, long long min, long long max, long long* out);

// A folder or file argument as an absolute path: a relative one is taken
// from the working directory. The path itself is not looked at.
std::string TOOL_Absolute(const std::string& path);

// Whether the text is an "rtsp://HOST[:PORT]/..." URL that the RTSP client
// can open; `why` tells what is wrong with it.
bool TOOL_RtspUrl(const std::string& text, std::string* why);

// Whether the text is one JSON text with nothing after it; `why` tells where
// it is not: "error at character N (\"the text from there\")".
bool TOOL_Json(const std::string& text, std::string* why);

// Whether the text is a dotted IPv4 address; a multicast group (224.0.0.0/4).
bool TOOL_Ipv4(const std::string& text);
bool TOOL_Ipv4Group(const std::string& text);
