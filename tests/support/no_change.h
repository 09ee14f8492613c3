// The times when the doors that still take commands take no change: while a
// firmware write is under way, and in the box's last second, once a reboot or
// a stop has taken its last save. A test runs a door in each of them:
//
//     NoChangeTimes times;                 // hands over the write's query
//     for (const NoChangeTimes::Time& t : times.all()) {
//         t.close();                       // the doors refuse from here
//         ...                              // the door, and what it left
//         times.open();                    // the box takes changes again
//         ... log has "<what> refused: " + t.why
//     }
//
// The test's own thread alone closes and opens; the doors may read on any.
#pragma once

#include "core/box_end.h"
#include "core/firmware_write.h"

#include <atomic>
#include <vector>

class NoChangeTimes {
  public:
    struct Time {
        void (*close)(void);
        const char* why; // how a refusal's log line ends
    };

    NoChangeTimes()
    {
        MAIN_FirmwareWrite_SetQuery([] { return writing().load(); });
    }
    ~NoChangeTimes()
    {
        open();
        MAIN_FirmwareWrite_SetQuery(nullptr);
    }
    NoChangeTimes(const NoChangeTimes&) = delete;
    NoChangeTimes& operator=(const NoChangeTimes&) = delete;

    static const std::vector<Time>& all()
    {
        static const std::vector<Time> s_times = {
            {[] { writing() = 1; }, "a firmware write is under way"},
            {[] { MAIN_BoxEnd_Begin(MAIN_BOX_END_RESTART); }, "the box is restarting"},
            {[] { MAIN_BoxEnd_Begin(MAIN_BOX_END_STOP); }, "the box is stopping"},
        };
        return s_times;
    }
    static void open()
    {
        writing() = 0;
        MAIN_BoxEnd_Cancel();
    }

  private:
    static std::atomic<int>& writing()
    {
        static std::atomic<int> s_bWriting{0};
        return s_bWriting;
    }
};
