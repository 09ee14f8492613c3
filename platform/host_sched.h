// Host layer: thread scheduling.
//
// On the box the receive threads of the live stream run under real-time
// round-robin scheduling. On a PC they keep normal scheduling, so that a test
// run cannot starve the machine.
#pragma once

// Whether threads may ask for real-time scheduling on this host.
bool HOST_RealtimeThreads(void);
