/*
 * Always answers false, so every thread here keeps normal scheduling.
 */
#include "platform/host_sched.h"

bool HOST_RealtimeThreads(void)
{
    return false;
}
