// The control-protocol server (see protocol_server.h).
//
// Threads: start, stop, init and deinit on the caller's thread; the receive
// loop on "protocolServer"; Protocol_server_setMSG on the hot-key thread (the
// state and the send mutex between them: protocol_server.h).
// The server object is owned by whoever holds the handle (the server block of
// the network record). The thread owns its three buffers. g_azCtrlIp and
// g_azHotkeyHostId are written by the server thread and read by the heartbeat
// and hot-key threads, always whole under s_TextMutex.
//
// The group is joined on the box interface and group datagrams leave through
// it. On the box that is the only interface, so this is what the wildcard
// interface would give; on a PC it keeps the protocol off the machine's LAN.
//
// Neither socket can be taken over. The unicast one is the box's alone. The
// group one is shared only between sockets of the same user bound to the
// group, and each of them gets its own copy of every group datagram; unicast
// datagrams never reach it. A wildcard socket could not stand beside it, so
// the unicast socket names the box's address and follows it when it changes:
// before every wait of the thread and before every reply it asks the host
// layer whether the interface was set since it last looked, which costs no
// system call; only then is the socket's address compared and renewed. (Asking
// the interface for its address every time cost ten system calls a request.)
#include "Protocol/protocol_server.h"

#include "Protocol/base64.h"
#include "Protocol/protocol_dispatch.h"
#include "Protocol/protocol_msg.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_net.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

char g_azCtrlIp[32];
char g_azHotkeyHostId[32];
std::atomic<int32_t> g_s32MsgSeq{0};

namespace {

MAIN_RankedMutex s_TextMutex{MAIN_LockRank::SERVER_TEXT, "s_TextMutex"};

// The longest the thread waits before it looks at its state and at the box's
// address again (stop wakes it at once; an address that another thread
// changes is followed within this time).
constexpr int kRoundMs = 250;

// The two ways a request datagram begins: the base64 of '{' LF TAB "request"
// (cJSON's formatted print) and of '{"request":{' (its unformatted print).
const char s_azPrefixFormatted[16] = {'e', 'w', 'o', 'J', 'I', 'n', 'J', 'l',
                                      'c', 'X', 'V', 'l', 'c', '3', 'Q', 'i'};
const char s_azPrefixPlain[16] = {'e', 'y', 'J', 'y', 'Z', 'X', 'F', '1', 'Z', 'X', 'N', '0', 'I', 'j', 'p', '7'};

// Lines these paths print straight to standard output, whatever the log mode.
void console(const char* pszLine)
{
    fputs(pszLine, stdout);
    fflush(stdout);
}

void copy_locked(char* pszDst, size_t size, const char* pszSrc)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_TextMutex);
    memset(pszDst, 0, size);
    MAIN_StrCopy(pszDst, size, pszSrc);
}

bool group_request(const PROTOCOL_SERVER_S* pstServer, ip_mreqn* pstReq)
{
    memset(pstReq, 0, sizeof *pstReq);
    if (inet_pton(AF_INET, pstServer->group, &pstReq->imr_multiaddr) != 1)
        return false;
    pstReq->imr_ifindex = static_cast<int>(HOST_IfaceIndex(pstServer->eth));
    return true;
}

sockaddr_in group_address(const PROTOCOL_SERVER_S* pstServer)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(pstServer->port + 1));
    inet_pton(AF_INET, pstServer->group, &addr.sin_addr);
    return addr;
}

bool is_request(const char* pszBuf, ssize_t len)
{
    return len >= 16 && (memcmp(pszBuf, s_azPrefixFormatted, 16) == 0 || memcmp(pszBuf, s_azPrefixPlain, 16) == 0);
}

// The controller's "config get device" (the dispatcher saw "ctrl" in its
// head): the sender's address is where the heartbeat goes.
void learn_controller(const sockaddr_storage& stFrom)
{
    if (stFrom.ss_family != AF_INET)
        return;
    char azIp[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(stFrom).sin_addr, azIp, sizeof azIp);
    Protocol_server_setCtrlIp(azIp);
}

// The unicast socket moves along when the box's address has changed: looked
// at only when the interface was set since the last look, so that a request
// costs no system call for it (`pu32Seen` is the thread's).
void follow_address(PROTOCOL_SERVER_S* pstServer, uint32_t* pu32Seen)
{
    static MAIN_LOG_LIMIT_S s_stLimit;
    if (HOST_ListenFollow(pstServer->sockfd, pstServer->eth, pu32Seen) < 0 && MAIN_Log_Admit(&s_stLimit))
        perror("bind ADDR failed");
}

void close_fd(int32_t& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

} // namespace

int Protocol_GetLocalIp(const char* pEthName, char* pszOut)
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        MAIN_Log_Printf("[%s]: socket create failed!/n");
        return -1;
    }
    ifreq ifr{};
    std::string name = HOST_IfaceName(pEthName);
    memcpy(ifr.ifr_name, name.c_str(), name.size() < 15 ? name.size() : 15);
    if (ioctl(sock, SIOCGIFADDR, &ifr) != 0) {
        MAIN_Log_Printf("[%s]: SIOCGIFADDR Failed!/n");
        close(sock);
        return -1;
    }
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr, pszOut, INET_ADDRSTRLEN);
    close(sock);
    return 0;
}

int32_t Protocol_UdpSocket(const char* pEthName, int32_t s32Port, const char* pszBindLabel)
{
    int32_t sock = HOST_ListenSocket(pEthName, SOCK_DGRAM, static_cast<uint16_t>(s32Port));
    if (sock < 0)
        perror(pszBindLabel);
    return sock;
}

int protocol_server_init(PROTOCOL_SERVER_S** ppstServer, const char* pEthName, const char* group, int32_t port)
{
    if (ppstServer == nullptr || group == nullptr || pEthName == nullptr) {
        MAIN_Log_Printf("[%s]: param err!\n");
        return -1;
    }
    auto* server = new (std::nothrow) PROTOCOL_SERVER_S();
    if (server == nullptr) {
        MAIN_Log_Printf("[%s]: server malloc err!\n");
        return -1;
    }
    if (Protocol_GetLocalIp(pEthName, server->ip) != 0) {
        MAIN_Log_Printf("[%s]: pEthName(%s) get ip err!\n", pEthName);
        delete server;
        return -1;
    }
    MAIN_StrCopy(server->eth, pEthName);
    MAIN_StrCopy(server->group, group);
    server->port = port;
    server->sockfd = -1;
    server->groupfd = -1;
    server->wakefd = -1;
    server->state = PROTOCOL_STATE_CREATED;
    *ppstServer = server;
    return 0;
}

int protocol_server_deinit(PROTOCOL_SERVER_S* pstServer)
{
    if (pstServer->state != PROTOCOL_STATE_CREATED && pstServer->state != PROTOCOL_STATE_STOPPED) {
        MAIN_Log_Printf("[%s]: server state(%d) err!\n", static_cast<int>(pstServer->state));
        return -1;
    }
    delete pstServer;
    return 0;
}

int protocol_server_attach(PROTOCOL_SERVER_S* pstServer, PROTOCOL_SERVER_CALLBACK_S stTable)
{
    pstServer->callbacks = stTable;
    pstServer->user = stTable.user;
    return 0;
}

int protocol_server_detach(PROTOCOL_SERVER_S* pstServer)
{
    pstServer->callbacks = PROTOCOL_SERVER_CALLBACK_S{};
    return 0;
}

int protocol_server_start(PROTOCOL_SERVER_S* pstServer)
{
    if (pstServer->state == PROTOCOL_STATE_RUNNING)
        return 0;
    if (pstServer->state != PROTOCOL_STATE_CREATED && pstServer->state != PROTOCOL_STATE_STOPPED) {
        MAIN_Log_Printf("[%s]: server state(%d) err!\n", static_cast<int>(pstServer->state));
        return -1;
    }
    int32_t sock = Protocol_UdpSocket(pstServer->eth, pstServer->port, "bind ADDR failed");
    if (sock < 0)
        return -1;
    int32_t group = HOST_GroupSocket(pstServer->eth, pstServer->group, static_cast<uint16_t>(pstServer->port));
    if (group < 0) {
        MAIN_Log_Printf("[%s]: setsockopt IP_ADD_MEMBERSHIP error!!!\n");
        perror("add IP_ADD_MEMBERSHIP error:");
        close_fd(sock);
        return -1;
    }
    unsigned char loop = 0;
    if (setsockopt(group, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        MAIN_Log_Printf("[%s]: setsockopt broadcaset error!!!\n");
        perror("Setting IP_MULTICAST_LOOP error:");
        close_fd(sock);
        close_fd(group);
        return -1;
    }
    int32_t wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        perror("eventfd()");
        close_fd(sock);
        close_fd(group);
        return -1;
    }
    std::lock_guard<MAIN_RankedMutex> lock(pstServer->sendMutex);
    pstServer->sockfd = sock;
    pstServer->groupfd = group;
    pstServer->wakefd = wake;
    pstServer->state = PROTOCOL_STATE_RUNNING;
    int ret = pthread_create(&pstServer->thread, nullptr, Protocol_server_thread, pstServer);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: pthread_create err! ret=%#x\n", ret);
        pstServer->state = PROTOCOL_STATE_CREATED;
        close_fd(pstServer->sockfd);
        close_fd(pstServer->groupfd);
        close_fd(pstServer->wakefd);
        return ret;
    }
    return 0;
}

int protocol_server_stop(PROTOCOL_SERVER_S* pstServer)
{
    {
        // Waits for a hot-key message being sent; later ones see the state.
        std::lock_guard<MAIN_RankedMutex> lock(pstServer->sendMutex);
        if (pstServer->state == PROTOCOL_STATE_STOPPED)
            return 0;
        if (pstServer->state != PROTOCOL_STATE_RUNNING) {
            MAIN_Log_Printf("[%s]: server state(%d) err!\n", static_cast<int>(pstServer->state));
            return -1;
        }
        pstServer->state = PROTOCOL_STATE_STOPPED;
    }
    uint64_t one = 1;
    ssize_t n = write(pstServer->wakefd, &one, sizeof one);
    (void)n;
    pthread_join(pstServer->thread, nullptr);
    ip_mreqn mreq{};
    if (!group_request(pstServer, &mreq) ||
        setsockopt(pstServer->groupfd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        MAIN_Log_Printf("[%s]: setsockopt IP_DROP_MEMBERSHIP error!!!\n");
        perror("add IP_DROP_MEMBERSHIP error");
    }
    close_fd(pstServer->sockfd);
    close_fd(pstServer->groupfd);
    close_fd(pstServer->wakefd);
    return 0;
}

void* Protocol_server_thread(void* pArg)
{
    auto* server = static_cast<PROTOCOL_SERVER_S*>(pArg);
    prctl(PR_SET_NAME, "protocolServer");
    std::unique_ptr<char[]> recvBuf(new (std::nothrow) char[PROTOCOL_BUF_LEN]);
    std::unique_ptr<char[]> replyBuf(new (std::nothrow) char[PROTOCOL_BUF_LEN]);
    std::unique_ptr<char[]> workBuf(new (std::nothrow) char[PROTOCOL_BUF_LEN]);
    if (!recvBuf || !replyBuf || !workBuf) {
        MAIN_Log_Printf("[%s]: protocolServer buffer malloc err!\n");
        return nullptr;
    }
    char* recv = recvBuf.get();
    char* reply = replyBuf.get();
    char* work = workBuf.get();
    const sockaddr_in stGroup = group_address(server);
    // No setting of the interface counted yet: nothing to follow (a count
    // taken after the socket was made would miss a change in between).
    uint32_t u32AddrSeen = 0;

    while (g_bRunning && server->state == PROTOCOL_STATE_RUNNING) {
        follow_address(server, &u32AddrSeen);
        memset(recv, 0, PROTOCOL_BUF_LEN);
        memset(reply, 0, PROTOCOL_BUF_LEN);
        pollfd fds[3] = {{server->sockfd, POLLIN, 0}, {server->groupfd, POLLIN, 0}, {server->wakefd, POLLIN, 0}};
        if (poll(fds, 3, kRoundMs) <= 0)
            continue;
        const int32_t s32From = (fds[0].revents & POLLIN) ? server->sockfd
                                : (fds[1].revents & POLLIN) ? server->groupfd
                                                            : -1;
        if (s32From < 0)
            continue;

        sockaddr_storage stFrom{};
        socklen_t fromLen = sizeof stFrom;
        ssize_t len =
            recvfrom(s32From, recv, PROTOCOL_BUF_LEN - 1, 0, reinterpret_cast<sockaddr*>(&stFrom), &fromLen);
        if (len < 0) {
            static MAIN_LOG_LIMIT_S s_stRecvLimit;
            if (MAIN_Log_Admit(&s_stRecvLimit)) {
                MAIN_Log_Printf("[%s]: recvfrom err!\n");
                perror("recvfrom ");
            }
            continue;
        }
        if (!is_request(recv, len))
            continue;
        if (base64_decode_message(work, PROTOCOL_BUF_LEN, recv, static_cast<size_t>(len)) < 0)
            continue;

        const bool bIpv4 = stFrom.ss_family == AF_INET;
        const auto& stFrom4 = reinterpret_cast<const sockaddr_in&>(stFrom);
        server->u32SenderIp = bIpv4 ? ntohl(stFrom4.sin_addr.s_addr) : 0;
        server->u16SenderPort = bIpv4 ? ntohs(stFrom4.sin_port) : 0;
        PROTOCOL_ROUTE_S stRoute{};
        if (Protocol_server_dispatch(server, work, reply, &stRoute) < 1)
            continue;
        if (stRoute.bController)
            learn_controller(stFrom);
        // The request may have moved the box: the asker's next request goes
        // to the new address once it has the reply.
        follow_address(server, &u32AddrSeen);

        if (base64_encode_message(work, PROTOCOL_BUF_LEN, reply, strnlen(reply, PROTOCOL_BUF_LEN)) < 0)
            continue;
        const sockaddr* to = reinterpret_cast<const sockaddr*>(&stFrom);
        socklen_t toLen = fromLen;
        if (stRoute.enReply == PROTOCOL_REPLY_GROUP) {
            to = reinterpret_cast<const sockaddr*>(&stGroup);
            toLen = sizeof stGroup;
        }
        static MAIN_LOG_LIMIT_S s_stSendLimit;
        if (sendto(server->groupfd, work, strlen(work), 0, to, toLen) < 0 && MAIN_Log_Admit(&s_stSendLimit)) {
            MAIN_Log_Printf("[%s]: sendto err!\n");
            perror("sendto ");
        }
    }
    return nullptr;
}

int Protocol_server_sendToGroup(PROTOCOL_SERVER_S* pstServer, int32_t s32Sockfd, const char* pszText)
{
    const sockaddr_in stGroup = group_address(pstServer);
    char azText[PROTOCOL_GROUP_BUF_LEN] = {0};
    char azOut[PROTOCOL_GROUP_BUF_LEN] = {0};
    MAIN_StrCopy(azText, pszText);
    if (base64_encode_message(azOut, sizeof azOut, azText, strlen(azText)) < 0) {
        MAIN_Log_Printf("[%s]: message too long for one datagram\n");
        return -1;
    }
    if (sendto(s32Sockfd, azOut, strlen(azOut), 0, reinterpret_cast<const sockaddr*>(&stGroup), sizeof stGroup) < 0) {
        perror("sendto()");
        return -1;
    }
    return 0;
}

int Protocol_server_setMSG(PROTOCOL_SERVER_S* pstServer, int32_t s32Msg)
{
    console("Protocol_server_setMSG\n");
    if (pstServer->state != PROTOCOL_STATE_RUNNING) {
        printf("server state(%d) err!\n", static_cast<int>(pstServer->state));
        fflush(stdout);
        return 0;
    }
    if (pstServer->callbacks.ongetDevice == nullptr)
        return -2;
    PROTOCOL_DEVICE_INFO_S stInfo{};
    pstServer->callbacks.ongetDevice(pstServer->user, &stInfo);

    PROTOCOL_ACK_HEAD_S stAck{};
    MAIN_StrCopy(stAck.cmd, "config send hotkey msg");
    MAIN_StrCopy(stAck.status, "success");
    {
        std::lock_guard<MAIN_RankedMutex> lock(s_TextMutex);
        MAIN_StrCopy(stAck.hostid, g_azHotkeyHostId);
    }
    MAIN_StrCopy(stAck.deviceid, stInfo.deviceid);
    stAck.seq = g_s32MsgSeq++;
    cJSON* head = reponse_head_createjson(&stAck);
    if (head == nullptr) {
        console("reponse_head_createjson err!\n");
        return -1;
    }
    json_ptr root(cJSON_CreateObject());
    cJSON* message = cJSON_CreateObject();
    if (!root || message == nullptr) {
        cJSON_Delete(head);
        cJSON_Delete(message);
        return -1;
    }
    cJSON_AddItemToObject(root.get(), "ack", head);
    cJSON_AddNumberToObject(message, "id", stInfo.id);
    cJSON_AddNumberToObject(message, "msg", s32Msg);
    cJSON_AddItemToObject(root.get(), "message", message);
    json_text text(cJSON_Print(root.get()));
    if (!text)
        return -1;
    printf("%s: out %s\n", "Protocol_server_setMSG", text.get());
    fflush(stdout);
    std::lock_guard<MAIN_RankedMutex> lock(pstServer->sendMutex);
    if (pstServer->state != PROTOCOL_STATE_RUNNING) {
        printf("server state(%d) err!\n", static_cast<int>(pstServer->state));
        fflush(stdout);
        return 0;
    }
    if (Protocol_server_sendToGroup(pstServer, pstServer->groupfd, text.get()) != 0) {
        printf("pEthName(%s) sendPacket err!\n", pstServer->eth);
        fflush(stdout);
        return -1;
    }
    return 0;
}

void Protocol_server_getCtrlIp(char* pszOut, int32_t s32Size)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_TextMutex);
    MAIN_StrCopy(pszOut, static_cast<size_t>(s32Size), g_azCtrlIp);
}

void Protocol_server_setCtrlIp(const char* pszIp)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_TextMutex);
    if (strcmp(pszIp, g_azCtrlIp) != 0) {
        memset(g_azCtrlIp, 0, sizeof g_azCtrlIp);
        MAIN_StrCopy(g_azCtrlIp, pszIp);
    }
}

void Protocol_server_setHotkeyHostId(const char* pszHostId)
{
    copy_locked(g_azHotkeyHostId, sizeof g_azHotkeyHostId, pszHostId);
}

PROTOCOL_SERVER_S* Protocol_server_of(const PROTOCOL_NET_CONF_S* pstConf)
{
    if (pstConf == nullptr || pstConf->bInit == 0 || pstConf->handle == -1)
        return nullptr;
    return reinterpret_cast<PROTOCOL_SERVER_S*>(pstConf->handle);
}
