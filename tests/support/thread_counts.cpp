/*
 * Samples per-thread scheduler counters of a process from /proc/<pid>/task and turns two samples
 * into per-second rates grouped by thread name. ReadThreadCounts reads comm, schedstat and status
 * for each task, using ProcStatusField for the two context-switch lines. ThreadRates matches two
 * such maps by thread id and divides each difference by the elapsed seconds.
 */
#include "tests/support/thread_counts.h"

#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <sstream>

uint64_t ProcStatusField(const std::string& status, const std::string& key)
{
    // The leading newline lets a key on the first line match, and searching for newline, key and
    // colon keeps "voluntary_ctxt_switches" from matching inside "nonvoluntary_ctxt_switches"; the
    // skip of key.size()+2 passes the newline and colon, and strtoull skips the tab, so
    // "voluntary_ctxt_switches:\t12" gives 12.
    const std::string text = "\n" + status;
    const size_t at = text.find("\n" + key + ":");
    if (at == std::string::npos)
        return 0;
    return strtoull(text.c_str() + at + key.size() + 2, nullptr, 10);
}

std::map<pid_t, TestThreadCounts> ReadThreadCounts(pid_t pid)
{
    std::map<pid_t, TestThreadCounts> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    // A process whose task folder cannot be opened gives an empty map, since the loop starts only
    // on a non-null handle; the deleter closes the folder on every return.
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    for (dirent* e = d ? readdir(d.get()) : nullptr; e != nullptr; e = readdir(d.get())) {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = dir + e->d_name;
        TestThreadCounts c;
        c.name = ReadFileText(task + "/comm");
        while (!c.name.empty() && c.name.back() == '\n')
            c.name.pop_back();
        // schedstat holds three numbers, CPU time in nanoseconds, time spent waiting and times
        // run; the middle one is read and dropped.
        std::istringstream sched(ReadFileText(task + "/schedstat"));
        uint64_t u64Waited = 0;
        if (!(sched >> c.u64CpuNs >> u64Waited >> c.u64Runs))
            continue; // gone meanwhile
        const std::string status = ReadFileText(task + "/status");
        c.u64Voluntary = ProcStatusField(status, "voluntary_ctxt_switches");
        c.u64Forced = ProcStatusField(status, "nonvoluntary_ctxt_switches");
        out[static_cast<pid_t>(atoi(e->d_name))] = c;
    }
    return out;
}

std::map<std::string, TestThreadRates> ThreadRates(const std::map<pid_t, TestThreadCounts>& before,
                                                   const std::map<pid_t, TestThreadCounts>& after, double seconds)
{
    std::map<std::string, TestThreadRates> rates;
    for (const auto& [tid, end] : after) {
        auto it = before.find(tid);
        const TestThreadCounts start = it != before.end() ? it->second : TestThreadCounts{};
        // Rates are summed per name: two threads named "worker" that ran 30 and 20 times over 2 s
        // give runs 25 and threads 2; a thread found only in before is not counted.
        TestThreadRates& r = rates[end.name];
        r.runs += static_cast<double>(end.u64Runs - start.u64Runs) / seconds;
        r.voluntary += static_cast<double>(end.u64Voluntary - start.u64Voluntary) / seconds;
        r.forced += static_cast<double>(end.u64Forced - start.u64Forced) / seconds;
        // Nanoseconds to milliseconds per second: 4,000,000 ns over 2 s gives 2.
        r.cpuMs += static_cast<double>(end.u64CpuNs - start.u64CpuNs) / 1e6 / seconds;
        ++r.threads;
    }
    return rates;
}
