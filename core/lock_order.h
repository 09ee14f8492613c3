// The lock order and the thread owners of the whole system, in one table.
//
// Lock order. A thread takes the system's mutexes in increasing rank only:
// holding a mutex of one rank it may take a mutex of a higher rank, never one
// of the same or a lower rank. Two mutexes of one rank (the three extension
// clients, the two UARTs, two DHCP client objects) are never held together.
// Most mutexes are taken alone; the table says where one is taken inside
// another. Lowest (outermost) rank first:
//
//   rank               mutex (file)                          guards, and what is taken inside it
//   WEB_COMMAND        s_ProcMutex (web/web_bridge)   one web command or frame at a time; whatever
//                                                            the command takes inside
//   THREAD_CONTROL     each service thread's start/stop      start and join of its thread;
//                      mutex (stream_thread.h, set_network,  CONTROLLER_STOP inside
//                      controller_client, gsv, the extension
//                      clients and guest servers, UsbNetSend,
//                      the TCP server library, upgrade,
//                      housekeeping)
//   NET                g_NetMutex (system/network.h)         address texts, DHCP part of the network record;
//                                                            DHCP_CLIENT, CONFIG inside
//   DHCP_CLIENT        a DHCP client's stMutex (dhcp.h)      its lease words
//   DHCP_FIFO          s_FifoMutex (system/dhcp.cpp)         the daemon request pipe
//   MATRIX             g_MatrixMutex (stream/stream.h)       video matrix and video wall of the configuration;
//                                                            CONFIG inside
//   CONFIG             g_ConfigMutex (config/config_attr.h)  the configuration record; only the log
//                                                            (LOG_LIMIT, LOG) inside
//   CONFIG_SAVE_TIMER  the delayed save's timer mutex        the save timer's deadline and flags
//   CONFIG_STORE       s_storeMutex (config/config_store)    the ini store and its dictionary
//   CONFIG_MAC         s_MacMutex (config/main_config)       the box's MAC text for the defaults
//   UPGRADE            s_TransferMutex (system/upgrade)      the upload under way: its channel, its
//                                                            state and who works on it; taken alone
//   PARAM              g_ParamMutex (system/image.h)         the parameter record and the flash store;
//                                                            the device record's serial number
//   JPG                g_JpgMutex (system/image.h)           the boot picture file
//   STREAM_REQ         g_StreamReqMutex (stream_internal.h)  the stream thread's source request
//   OSD_TEXT           g_OsdTextMutex (stream/osd.h)         the encoder address and shortcut texts
//   RTSP_URL           g_RtspUrlMutex (system/network.h)     the multicast group text
//   MEDIA_OUTPUT       g_MediaOutputMutex (stream_internal)  restarts of the outputs; VO_START_STOP
//                                                            inside (a media call)
//   VO_START_STOP      s_VoStartStopMutex (Media/media_vo)   start and stop of the video output
//   GSV_KIT            g_GsvKitMutex (hdmichip)              the HDMI transceiver kit
//   AUDIO_LIST         g_AudioListMutex (stream_internal)    the audio pre-buffer list
//   SNAP               g_SnapMutex (Media/jpeg_snap.h)       "/tmp/snap.jpg"
//   MMZ                s_mmzMutex (Media/media_cipher)       the cipher unit's buffers
//   CLIENT_REQUEST     g_ClientReqMutex (protocol_client)    one waiting query at a time; CLIENT_WAIT inside
//   CLIENT_WAIT        g_ClientWaitMutex (protocol_client)   the hand-over of an answer to its waiter
//   CLIENT_ADDR        a client's `mutex` (protocol_client.h) its interface address text
//   SERVER_SEND        a server's sendMutex (protocol_server.h) its group sends
//   SERVER_TEXT        s_TextMutex (protocol_server)         the controller's address text
//   CONTROLLER_STOP    s_StopMutex (controller_client)       the heartbeat thread's stop wait
//   USB_SEND_LINK      s_LinkMutex (usb_send_list)           the KVM link's end against a batch being
//                                                            written; USB_SEND_LIST inside
//   USB_SEND_LIST      s_ListMutex (usb_send_list)           the KVM send list and its link; EXT_CLIENT is
//                                                            taken after it, never inside
//   EXT_CLIENT         an extension client's mutex (soip2.h) its target and run word
//   LCD                the display request's mutex (lcd)     the front display request
//   LED                g_stLed's mutex (peripheral/led)      the status LED's blink count, level and pin;
//                                                            never held across a pause
//   MCU_CHANNEL        the IR channel's stMutex (mcu.h)      the MCU send channel; UART inside
//   UART               a UART's mutex (peripheral/uart)      its descriptor and attributes
//   WATCHDOG           s_WdtMutex (peripheral/watchdog)      the watchdog's descriptor and feeds
//   RS232_LINES        the RS-232 command accumulator        held while a chunk is appended and its lines
//                      (peripheral/rs232_cmd)                cut off; the lines are answered after it
//   WEBD_CGI           s_JobMutex (webserver/listing_cgi)    the list of CGI relay threads; taken alone
//   LOG_LIMIT          a log site's limit mutex (main_log.h) the site's window; LOG inside
//   LOG                the log file's mutex (main_log)       the debug file; any mutex may be held
//
// The host layer (platform/) sits below this library and keeps its own table
// (platform/media/mp_internal.h); its mutexes are innermost: no system mutex
// is taken inside one. librtsp's mutexes are its own and innermost as well.
//
// Thread owners. Records that one thread alone reads and writes; another
// thread gets a copy (or an atomic of the one value it needs), never the
// record. Each has its MAIN_ThreadOwner, which its owner claims while it runs
// and every way into the record checks:
//   - the stream record of the last "stream get" answer (stream_client.cpp),
//     the live session record g_stRtspSession and the state machine's own
//     state: "StreamProcess" (g_stStreamOwner). The record is reached only
//     through MAIN_Stream_Info(); other threads read the answering encoder's
//     id with MAIN_Stream_GetTxId().
//   - the video path's state of the live session (rtsp_callbacks.cpp): the
//     session's receive thread, which adopts it with its first unit; the stop
//     of the session hands it on (s_stVideoOwner).
//   - the graphics layer and the output's TMDS switch (osd.cpp): "osdThread"
//     (s_stOsdOwner).
//   - the housekeeping pass state (housekeeping.cpp): "MainMiscTrd"
//     (s_stMiscOwner).
//   - the upgrade receive state (upgrade.cpp): whichever thread holds the
//     transfer's claim, taken and handed back under s_TransferMutex together
//     with s_stReceiveOwner.
//   - the connections of the TCP server library (tcp_server.cpp):
//     "TcpSrvThread" (s_stOwner).
//   - the values the key menu edits (key_menu.cpp): "KeyUpDownScan"
//     (g_stKeyUpDownOwner, keys.h); the display callback's steps, last drawn
//     id and inactivity timers (lcd_event.cpp): "LcdShowProc"
//     (g_stLcdShowOwner, lcd.h).
// State that a thread keeps on its own stack needs no owner: no other thread
// can name it (the key scans' gesture state in keys.cpp, the LED thread's
// power mode and 90-s period in led.cpp).
//
// Checks. With RX_LOCK_CHECK set (builds without NDEBUG, and the sanitizer
// trees) each MAIN_RankedMutex records on its thread what it holds, and a
// take out of order ends the process with a line naming both mutexes; a
// routine whose caller must hold a mutex asserts it (AssertHeld) and ends it
// when the caller does not; an owner-only record's accessor ends it when a
// thread other than its owner touches the record while the owner runs.
// Without it MAIN_RankedMutex is a plain std::mutex and the checks compile to
// nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#ifndef RX_LOCK_CHECK
#ifdef NDEBUG
#define RX_LOCK_CHECK 0
#else
#define RX_LOCK_CHECK 1
#endif
#endif

enum class MAIN_LockRank : uint8_t {
    WEB_COMMAND = 1,
    THREAD_CONTROL,
    NET,
    DHCP_CLIENT,
    DHCP_FIFO,
    MATRIX,
    CONFIG,
    CONFIG_SAVE_TIMER,
    CONFIG_STORE,
    CONFIG_MAC,
    UPGRADE,
    PARAM,
    JPG,
    STREAM_REQ,
    OSD_TEXT,
    RTSP_URL,
    MEDIA_OUTPUT,
    VO_START_STOP,
    GSV_KIT,
    AUDIO_LIST,
    SNAP,
    MMZ,
    CLIENT_REQUEST,
    CLIENT_WAIT,
    CLIENT_ADDR,
    SERVER_SEND,
    SERVER_TEXT,
    CONTROLLER_STOP,
    USB_SEND_LINK,
    USB_SEND_LIST,
    EXT_CLIENT,
    LCD,
    LED,
    MCU_CHANNEL,
    UART,
    WATCHDOG,
    RS232_LINES,
    WEBD_CGI,
    LOG_LIMIT,
    LOG,
};

// The bookkeeping behind the checks, for locks that are not a
// MAIN_RankedMutex (a record's pthread mutex): Enter before taking the lock
// (it ends the process when the take is out of order), Leave after releasing
// it. `pLock` tells the lock apart from others of its rank.
#if RX_LOCK_CHECK
void MAIN_LockOrder_Enter(const void* pLock, MAIN_LockRank enRank, const char* pszName);
// Records a lock taken with try_lock: a try never waits, so it is not checked,
// but what is taken while it is held is.
void MAIN_LockOrder_Tried(const void* pLock, MAIN_LockRank enRank, const char* pszName);
void MAIN_LockOrder_Leave(const void* pLock);
// Ends the process when this thread does not hold the lock `pLock` (named
// `pszName` in the line it writes): where a routine's comment says "the caller
// holds X", the routine asserts it.
void MAIN_LockOrder_AssertHeld(const void* pLock, const char* pszName);
#else
inline void MAIN_LockOrder_Enter(const void*, MAIN_LockRank, const char*) {}
inline void MAIN_LockOrder_Tried(const void*, MAIN_LockRank, const char*) {}
inline void MAIN_LockOrder_Leave(const void*) {}
inline void MAIN_LockOrder_AssertHeld(const void*, const char*) {}
#endif

// A std::mutex with its rank and name (Lockable: std::lock_guard,
// std::unique_lock and std::condition_variable_any take it).
class MAIN_RankedMutex {
  public:
    constexpr MAIN_RankedMutex(MAIN_LockRank enRank, const char* pszName) noexcept : enRank_(enRank), pszName_(pszName)
    {
    }
    MAIN_RankedMutex(const MAIN_RankedMutex&) = delete;
    MAIN_RankedMutex& operator=(const MAIN_RankedMutex&) = delete;

    void lock()
    {
        MAIN_LockOrder_Enter(this, enRank_, pszName_);
        mutex_.lock();
    }
    bool try_lock()
    {
        if (!mutex_.try_lock())
            return false;
        MAIN_LockOrder_Tried(this, enRank_, pszName_);
        return true;
    }
    void unlock()
    {
        mutex_.unlock();
        MAIN_LockOrder_Leave(this);
    }
    MAIN_LockRank rank() const { return enRank_; }
    const char* name() const { return pszName_; }
    // Ends the process (with the checks on) unless the calling thread holds
    // this mutex.
    void AssertHeld() const { MAIN_LockOrder_AssertHeld(this, pszName_); }

  private:
    std::mutex mutex_;
    const MAIN_LockRank enRank_;
    const char* const pszName_;
};

// The owner of an owner-only record: the thread that claimed it, or none
// (before the owner thread starts and after it ends, when the start-up or a
// test may set the record up on its own thread).
class MAIN_ThreadOwner {
  public:
    explicit MAIN_ThreadOwner(const char* pszRecord) noexcept : pszRecord_(pszRecord) {}

    // The owner thread, as it starts and as it ends.
    void Claim() { owner_.store(std::this_thread::get_id()); }
    void Release() { owner_.store(std::thread::id()); }
    // For a record whose owner is a thread this system does not start (the
    // receive thread of a live session): the first thread to touch it while it
    // has no owner claims it; afterwards as Check. Whoever knows the owner has
    // ended releases it.
    void Adopt()
    {
#if RX_LOCK_CHECK
        std::thread::id none;
        if (!owner_.compare_exchange_strong(none, std::this_thread::get_id()) && none != std::this_thread::get_id())
            Fail();
#endif
    }
    // Ends the process when the record is touched by a thread other than its
    // owner while the owner runs.
    void Check() const
    {
#if RX_LOCK_CHECK
        const std::thread::id owner = owner_.load(std::memory_order_relaxed);
        if (owner != std::thread::id() && owner != std::this_thread::get_id())
            Fail();
#endif
    }

  private:
    [[noreturn]] void Fail() const;

    std::atomic<std::thread::id> owner_{};
    const char* const pszRecord_;
};
