// What the scheduler counts for each thread of a running process, read from
// /proc: for tests and benchmarks that look at how often a program's threads
// wake up (a measure of how they wait, not of how fast the machine is).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

struct TestThreadCounts {
    std::string name;
    uint64_t u64Runs = 0;      // times put on a CPU (schedstat)
    uint64_t u64Voluntary = 0; // voluntary context switches: waits it went into
    uint64_t u64Forced = 0;    // switches forced on it (preemption, a loaded machine)
    uint64_t u64CpuNs = 0;     // CPU time
};

// The number after "KEY:" in a /proc status text (0 when absent).
uint64_t ProcStatusField(const std::string& status, const std::string& key);

// Each thread of process `pid` by thread id; a thread that ends while it is
// read is left out.
std::map<pid_t, TestThreadCounts> ReadThreadCounts(pid_t pid);

// Per second over `seconds` between two readings, summed per thread name
// (a thread that started between them counts from 0), with the count of
// threads of each name.
struct TestThreadRates {
    double runs = 0;
    double voluntary = 0;
    double forced = 0;
    double cpuMs = 0;
    int threads = 0;
};
std::map<std::string, TestThreadRates> ThreadRates(const std::map<pid_t, TestThreadCounts>& before,
                                                   const std::map<pid_t, TestThreadCounts>& after, double seconds);
