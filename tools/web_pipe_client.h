// The web front end's end of the decoder's named-pipe bridge, as the box's
// front end speaks it: one JSON request written to the run root's request
// pipe "/mnt/mtd/fifoc2s", its reply read from "/mnt/mtd/fifos2c". Shared by
// rx_webcmd and rx_webd, so that a command typed by hand and one from the web
// pages reach the decoder the same way.
//
// The decoder serves one request at a time and answers into the one reply
// pipe, so two front ends asking at once could each read the other's reply
// (or have their requests read as one text): an exchange holds an exclusive
// lock (flock) on the request pipe from before its write until its reply is
// read or its deadline has passed. A process that uses this ignores SIGPIPE:
// a decoder that ends between the open and the write must fail the write,
// not end the caller.
#pragma once

#include <chrono>
#include <string>

// Results of WebPipe_Exchange.
enum WEB_PIPE_E {
    WEB_PIPE_OK = 0,
    WEB_PIPE_NO_PIPE,  // the run root has no request pipe: no decoder has run there
    WEB_PIPE_NOT_READ, // nobody reads the request pipe: no decoder runs there
    WEB_PIPE_BUSY,     // another front end held the pipes until the deadline
    WEB_PIPE_NO_REPLY, // the request went, but no reply came before the deadline
    WEB_PIPE_GONE,     // the request went, and the decoder closed its reply pipe
    WEB_PIPE_FAILED,   // anything else (a pipe that is no FIFO, a failed write): `why` says
};

// A request is at most this long: the contract with the decoder.
constexpr size_t WEB_PIPE_REQUEST_MAX = 1023;

// The place of the request pipe of the run root `root` (a host path).
std::string WebPipe_RequestPath(const std::string& root);

// Sends `request` (1 to WEB_PIPE_REQUEST_MAX bytes) to the decoder of the run
// root `root` and puts its reply into `reply`. The whole exchange, the wait
// for a decoder that is still making its pipes included, ends by `deadline`.
// Returns a WEB_PIPE_E; `why` tells a failure in words.
int WebPipe_Exchange(const std::string& root, const std::string& request,
                     std::chrono::steady_clock::time_point deadline, std::string* reply, std::string* why);
