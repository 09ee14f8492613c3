// The control-protocol client (see protocol_client.h).
//
// Threads: init and deinit on the caller's thread; "MulticastRecv" reads the
// answers; any thread may query or send.
//
// Owns: the client object (held by whoever holds the handle: the client block
// of the network record), its socket, wake descriptor and receive thread. The
// hand-over state below is process-wide, as there is one client.
//
// Request and wait: the waiter holds g_ClientReqMutex for the whole exchange
// and g_ClientWaitMutex except while it waits. It names the seq it waits for
// and clears the ready flag before it sends; the receive thread copies an
// answer carrying that seq (and this box's hostid) and raises the flag. The
// waiter waits for the flag against a monotonic deadline, so a spurious
// wake-up is never taken for an answer, and a late answer to an earlier
// request carries another seq and is dropped. The whole decoded answer
// (up to PROTOCOL_CLIENT_BUF_LEN bytes) is handed over and parsed.
//
// The socket sends its group datagrams on the box interface, as the server
// does; multicast loop-back stays on, and the box's own server ignores the
// requests that carry its own hostid. It is bound to the box's address and
// no other process can share it, so no one else takes the answers; it
// follows the address when that changes.
#include "Protocol/protocol_client.h"

#include "Protocol/base64.h"
#include "core/main_common.h"
#include "core/main_json.h"
#include "core/main_log.h"
#include "platform/host_net.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

std::atomic<int32_t> g_s32ClientSeq{0};

namespace {

MAIN_RankedMutex g_ClientReqMutex{MAIN_LockRank::CLIENT_REQUEST, "g_ClientReqMutex"};
MAIN_RankedMutex g_ClientWaitMutex{MAIN_LockRank::CLIENT_WAIT, "g_ClientWaitMutex"};
std::condition_variable_any g_ClientWaitCond;
// Guarded by g_ClientWaitMutex.
int32_t g_s32WaitSeq = -1;
bool s_bReplyReady = false;
char g_azReplyBuf[PROTOCOL_CLIENT_BUF_LEN];

// The longest the receive thread waits before it looks at its stop flag and
// at the box's address again.
constexpr int RECV_WAKE_MS = 500;

// How a sender reports: through the log line, or on the console whatever the
// log mode.
enum class Form { Log, Console };

void console_printf(const char* pszFmt, ...) __attribute__((format(printf, 1, 2)));
void console_printf(const char* pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    vprintf(pszFmt, args);
    va_end(args);
    fflush(stdout);
}

void say_state(Form enForm, int32_t s32State)
{
    if (enForm == Form::Log)
        MAIN_Log_Printf("[%s]: client state(%d) err!\n", s32State);
    else
        console_printf("client state(%d) err!\n", s32State);
}

void say_no_ip(Form enForm, const char* pszEth)
{
    if (enForm == Form::Log)
        MAIN_Log_Printf("[%s]: pEthName(%s) get ip err!\n", pszEth);
    else
        console_printf("pEthName(%s) get ip err!\n", pszEth);
}

void say_not_sent(Form enForm, const char* pszEth)
{
    if (enForm == Form::Log)
        MAIN_Log_Printf("[%s]: pEthName(%s) sendPacket err!\n", pszEth);
    else
        console_printf("pEthName(%s) sendPacket err!\n", pszEth);
}

// A handle that names no client: null, or the -1 of a block whose client
// never started (callers pass the block's handle without looking at bInit).
bool no_client(const PROTOCOL_CLIENT_S* pstClient)
{
    if (pstClient != nullptr && reinterpret_cast<intptr_t>(pstClient) != -1)
        return false;
    MAIN_Log_Printf("[%s]: control-protocol client not started\n");
    return true;
}

enum STATE_CHECK_E { STATE_GO, STATE_IDLE, STATE_BAD };

// Running (3): nothing to do. Created (2) or stopped (4): go on.
STATE_CHECK_E state_check(const PROTOCOL_CLIENT_S* pstClient, Form enForm)
{
    int32_t s32State = pstClient->state;
    if (s32State == PROTOCOL_STATE_RUNNING)
        return STATE_IDLE;
    if (s32State == PROTOCOL_STATE_CREATED || s32State == PROTOCOL_STATE_STOPPED)
        return STATE_GO;
    say_state(enForm, s32State);
    return STATE_BAD;
}

// The text of a string member; null when missing or of another kind.
const char* string_member(const cJSON* pstObj, const char* pszKey)
{
    const cJSON* item = cJSON_IsObject(pstObj) ? cJSON_GetObjectItem(pstObj, pszKey) : nullptr;
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

// A decimal text member, read as atoi reads it; false when it is missing or
// not a string.
bool decimal_member(const cJSON* pstObj, const char* pszKey, int32_t* ps32Out)
{
    const char* text = string_member(pstObj, pszKey);
    if (text == nullptr)
        return false;
    *ps32Out = atoi(text);
    return true;
}

// One request head for one target, printed as the wire carries it (cJSON's
// formatted print); assigns the seq. Null when it cannot be made.
json_text print_request(PROTOCOL_CLIENT_S* pstClient, const char* pszCmd, const char* pszTarget,
                        const std::function<bool(cJSON*)>& addBody, int32_t* ps32Seq)
{
    PROTOCOL_REQUEST_HEAD_S stHead{};
    PROTOCOL_DEVICE_ID_S stDevice{};
    MAIN_StrCopy(stHead.cmd, pszCmd);
    MAIN_StrCopy(stHead.hostid, pstClient->hostid);
    MAIN_StrCopy(stDevice.id, pszTarget);
    stHead.count = 1;
    stHead.devices = &stDevice;
    json_ptr root(Protocol_client_requestHeadCreate(&stHead));
    if (!root || (addBody && !addBody(root.get())))
        return nullptr;
    if (ps32Seq != nullptr)
        *ps32Seq = stHead.seq;
    return json_text(cJSON_Print(root.get()));
}

// One request sent without waiting. Source senders (bReadIp) first read the
// interface address again and send nothing when there is none.
int send_request(PROTOCOL_CLIENT_S* pstClient, Form enForm, bool bReadIp, const char* pszCmd, const char* pszTarget,
                 const std::function<bool(cJSON*)>& addBody)
{
    if (no_client(pstClient))
        return -1;
    switch (state_check(pstClient, enForm)) {
    case STATE_IDLE:
        return 0;
    case STATE_BAD:
        return -1;
    case STATE_GO:
        break;
    }
    if (bReadIp) {
        char azIp[32] = {0};
        if (Protocol_GetLocalIp(pstClient->eth, azIp) != 0) {
            say_no_ip(enForm, pstClient->eth);
            return -1;
        }
        std::lock_guard<MAIN_RankedMutex> lock(pstClient->mutex);
        memset(pstClient->ip, 0, sizeof pstClient->ip);
        MAIN_StrCopy(pstClient->ip, azIp);
    }
    json_text text = print_request(pstClient, pszCmd, pszTarget, addBody, nullptr);
    if (!text || Protocol_client_sendPacket(pstClient, pstClient->sockfd, text.get()) != 0) {
        say_not_sent(enForm, pstClient->eth);
        return -1;
    }
    return 0;
}

// The matrix family: {"<member>": {"txid": "<tx number>"}}, the number as a
// JSON string.
int send_source(PROTOCOL_CLIENT_S* pstClient, Form enForm, const char* pszCmd, const char* pszMember, int32_t s32Target,
                int32_t s32TxId)
{
    char azTarget[32] = {0};
    char azTx[32] = {0};
    snprintf(azTarget, sizeof azTarget, "%d", s32Target);
    snprintf(azTx, sizeof azTx, "%d", s32TxId);
    return send_request(pstClient, enForm, true, pszCmd, azTarget, [&](cJSON* root) {
        cJSON* body = cJSON_AddObjectToObject(root, pszMember);
        return body != nullptr && cJSON_AddStringToObject(body, "txid", azTx) != nullptr;
    });
}

// The EDID and setting senders: a JSON number, nested in `pszNest` when given.
int send_number(PROTOCOL_CLIENT_S* pstClient, const char* pszCmd, const char* pszNest, const char* pszKey,
                int32_t s32Target, int32_t s32Value)
{
    char azTarget[32] = {0};
    snprintf(azTarget, sizeof azTarget, "%d", s32Target);
    return send_request(pstClient, Form::Log, false, pszCmd, azTarget, [&](cJSON* root) {
        cJSON* parent = pszNest != nullptr ? cJSON_AddObjectToObject(root, pszNest) : root;
        return parent != nullptr && cJSON_AddNumberToObject(parent, pszKey, s32Value) != nullptr;
    });
}

// The body of an "ip get" answer, without logging; 0, or the step that failed
// (1 no JSON, 2 no id, 3 no ip).
int ipinfo_read(const char* pszText, char* pszIp, int32_t* ps32Id)
{
    json_ptr root(cJSON_Parse(pszText));
    if (!root)
        return 1;
    if (JSON_GetIntOrBool(root.get(), "id", ps32Id) == 0)
        return 2;
    // A text longer than the 32-byte output is refused, never cut.
    if (JSON_GetString(root.get(), "ip", pszIp, 32) == 0)
        return 3;
    return 0;
}

// Whether an "ip get" answer comes from a box that the target names. An
// answer that does not say who answered names no one; an answer that cannot
// be read is left to the caller, which fails it.
bool ip_answer_from_target(const char* pszAnswer, const PROTOCOL_ACK_HEAD_S& stAck, const char* pszTarget)
{
    char azIp[32] = {0};
    int32_t s32Id = 0;
    if (ipinfo_read(pszAnswer, azIp, &s32Id) != 0)
        return true;
    if (stAck.deviceid[0] != '\0' && Protocol_NamesDevice(pszTarget, stAck.deviceid, "All_", s32Id))
        return true;
    MAIN_Log_Limited("[%s]: ip get for %s answered by %s (id %d): ignored\n", pszTarget, stAck.deviceid, s32Id);
    return false;
}

enum WAIT_RESULT_E {
    WAIT_FAILED,   // time-out, unreadable answer or body
    WAIT_DONE,     // body read
    WAIT_DECLINED, // another command, a failure or another asker
    WAIT_IDLE,     // state 3: nothing sent
};

using ANSWER_ORIGIN_FN = bool (*)(const char* pszAnswer, const PROTOCOL_ACK_HEAD_S& stAck, const char* pszTarget);

WAIT_RESULT_E request_wait(PROTOCOL_CLIENT_S* pstClient, const char* pszCmd, const char* pszTarget, int32_t s32WaitMs,
                           ANSWER_ORIGIN_FN pfnOrigin, const std::function<int(const char*)>& parseBody)
{
    if (no_client(pstClient))
        return WAIT_FAILED;
    switch (state_check(pstClient, Form::Log)) {
    case STATE_IDLE:
        return WAIT_IDLE;
    case STATE_BAD:
        return WAIT_FAILED;
    case STATE_GO:
        break;
    }
    int32_t s32Seq = 0;
    json_text text = print_request(pstClient, pszCmd, pszTarget, nullptr, &s32Seq);
    if (!text)
        return WAIT_FAILED;

    std::string answer;
    PROTOCOL_ACK_HEAD_S stAck{};
    bool bAck = false;
    bool bTaken = false;
    {
        std::lock_guard<MAIN_RankedMutex> request(g_ClientReqMutex);
        std::unique_lock<MAIN_RankedMutex> wait(g_ClientWaitMutex);
        g_s32WaitSeq = s32Seq;
        s_bReplyReady = false;
        // A failed send ends in a time-out.
        Protocol_client_sendPacket(pstClient, pstClient->sockfd, text.get());
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(s32WaitMs > 0 ? s32WaitMs : 0);
        while (g_ClientWaitCond.wait_until(wait, deadline, [] { return s_bReplyReady; })) {
            s_bReplyReady = false;
            answer = g_azReplyBuf;
            wait.unlock();
            stAck = PROTOCOL_ACK_HEAD_S{};
            bAck = Protocol_client_ackHeadParse(&stAck, answer.c_str()) == 0;
            bTaken = !bAck || pfnOrigin == nullptr || pfnOrigin(answer.c_str(), stAck, pszTarget);
            wait.lock();
            if (bTaken)
                break;
        }
    }
    if (!bTaken || !bAck)
        return WAIT_FAILED;
    if (strcmp(stAck.cmd, pszCmd) != 0 || strcmp(stAck.status, "success") != 0 ||
        strcmp(stAck.hostid, pstClient->hostid) != 0)
        return WAIT_DECLINED;
    return parseBody(answer.c_str()) == 0 ? WAIT_DONE : WAIT_FAILED;
}

// One datagram on the client's port: the awaited answer is handed over.
void take_datagram(const PROTOCOL_CLIENT_S* pstClient, const char* pszData, size_t len)
{
    char azText[PROTOCOL_CLIENT_BUF_LEN];
    if (base64_decode_message(azText, sizeof azText, pszData, len) < 0)
        return;
    // Device reports of other boxes are never answers.
    if (strstr(azText, "config get device") != nullptr)
        return;
    PROTOCOL_ACK_HEAD_S stAck{};
    if (Protocol_client_ackHeadParse(&stAck, azText) != 0)
        return;
    if (strcmp(stAck.hostid, pstClient->hostid) != 0)
        return;
    std::lock_guard<MAIN_RankedMutex> lock(g_ClientWaitMutex);
    if (stAck.seq != g_s32WaitSeq)
        return;
    memset(g_azReplyBuf, 0, sizeof g_azReplyBuf);
    MAIN_StrCopy(g_azReplyBuf, azText);
    s_bReplyReady = true;
    g_ClientWaitCond.notify_all();
}

void close_fd(int32_t& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The socket is bound to the box's address, so answers to a new address
// would reach no one: it moves along (under the same descriptor number, which
// the senders keep using) and sends its group datagrams on the box interface
// again.
// Looked at only when the interface was set since the last look (`pu32Seen`
// is the receive thread's).
void follow_address(PROTOCOL_CLIENT_S* client, uint32_t* pu32Seen)
{
    static MAIN_LOG_LIMIT_S s_stLimit;
    int ret = HOST_ListenFollow(client->sockfd, client->eth, pu32Seen);
    if ((ret < 0 || (ret == 1 && HOST_MulticastIface(client->sockfd, client->eth) != 0)) &&
        MAIN_Log_Admit(&s_stLimit))
        perror("bind()");
}

} // namespace

int Protocol_client_init(PROTOCOL_CLIENT_S** ppstClient, const char* pEthName, const char* pszModel,
                         const char* pszHostId, const char* pszGroup, int32_t s32Port)
{
    if (ppstClient == nullptr || pEthName == nullptr || pszModel == nullptr || pszHostId == nullptr ||
        pszGroup == nullptr) {
        MAIN_Log_Printf("[%s]: param err!\n");
        return -1;
    }
    std::unique_ptr<PROTOCOL_CLIENT_S> client(new (std::nothrow) PROTOCOL_CLIENT_S());
    if (!client) {
        MAIN_Log_Printf("[%s]: client malloc err!\n");
        return -1;
    }
    client->sockfd = -1;
    client->wakefd = -1;
    if (Protocol_GetLocalIp(pEthName, client->ip) != 0) {
        MAIN_Log_Printf("[%s]: pEthName(%s) get ip err!\n", pEthName);
        return -1;
    }
    MAIN_StrCopy(client->model, pszModel);
    MAIN_StrCopy(client->hostid, pszHostId);
    MAIN_StrCopy(client->eth, pEthName);
    MAIN_StrCopy(client->group, pszGroup);
    client->port = s32Port;
    client->state = PROTOCOL_STATE_CREATED;
    int32_t sock = Protocol_client_socketCreate(client.get());
    if (sock < 0) {
        MAIN_Log_Printf("[%s]: pEthName(%s) get socket err!\n", pEthName);
        return -1;
    }
    client->sockfd = sock;
    client->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (client->wakefd < 0) {
        perror("eventfd()");
        close_fd(client->sockfd);
        return -1;
    }
    int ret = pthread_create(&client->thread, nullptr, Protocol_client_recvThread, client.get());
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: pthread_create err! ret=%#x\n", ret);
        close_fd(client->sockfd);
        close_fd(client->wakefd);
        return -1;
    }
    *ppstClient = client.release();
    return 0;
}

int Protocol_client_deInit(PROTOCOL_CLIENT_S* pstClient)
{
    if (pstClient == nullptr || reinterpret_cast<intptr_t>(pstClient) == -1)
        return 0;
    pstClient->bStop = 1;
    uint64_t one = 1;
    ssize_t n = write(pstClient->wakefd, &one, sizeof one);
    (void)n;
    pthread_join(pstClient->thread, nullptr);
    close_fd(pstClient->sockfd);
    close_fd(pstClient->wakefd);
    delete pstClient;
    return 0;
}

int Protocol_client_socketCreate(PROTOCOL_CLIENT_S* pstClient)
{
    int32_t sock = Protocol_UdpSocket(pstClient->eth, pstClient->port + 1, "bind()");
    if (sock < 0)
        return sock;
    // Requests go to the group: on the box interface only.
    if (HOST_MulticastIface(sock, pstClient->eth) != 0) {
        perror("Setting IP_MULTICAST_IF error");
        close(sock);
        return -1;
    }
    return sock;
}

int Protocol_client_socketClose(PROTOCOL_CLIENT_S* pstClient, int32_t s32Sock)
{
    (void)pstClient;
    close(s32Sock);
    return 0;
}

int Protocol_client_sendPacket(PROTOCOL_CLIENT_S* pstClient, int32_t s32Sock, const char* pszText)
{
    size_t len = strlen(pszText);
    // Its base64 form would not fit the send buffer with its terminator.
    if (len > static_cast<size_t>(PROTOCOL_GROUP_TEXT_MAX)) {
        MAIN_Log_Printf("[%s]: request too long (%d bytes)\n", static_cast<int>(len));
        return -1;
    }
    char azOut[PROTOCOL_GROUP_BUF_LEN] = {0};
    if (base64_encode_message(azOut, sizeof azOut, pszText, len) < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(pstClient->port));
    if (inet_pton(AF_INET, pstClient->group, &to.sin_addr) != 1)
        return -1;
    if (sendto(s32Sock, azOut, strlen(azOut), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        perror("sendto()");
        return -1;
    }
    return 0;
}

cJSON* Protocol_client_requestHeadCreate(PROTOCOL_REQUEST_HEAD_S* pstHead)
{
    pstHead->seq = g_s32ClientSeq.fetch_add(1);
    json_ptr root(cJSON_CreateObject());
    cJSON* request = root ? cJSON_AddObjectToObject(root.get(), "request") : nullptr;
    if (request == nullptr || cJSON_AddStringToObject(request, "cmd", pstHead->cmd) == nullptr ||
        cJSON_AddStringToObject(request, "hostid", pstHead->hostid) == nullptr ||
        cJSON_AddNumberToObject(request, "seq", pstHead->seq) == nullptr)
        return nullptr;
    cJSON* device = cJSON_AddArrayToObject(request, "device");
    if (device == nullptr)
        return nullptr;
    for (int32_t i = 0; i < pstHead->count; ++i) {
        cJSON* entry = cJSON_CreateObject();
        if (entry == nullptr)
            return nullptr;
        cJSON_AddItemToArray(device, entry);
        if (cJSON_AddStringToObject(entry, "id", pstHead->devices[i].id) == nullptr)
            return nullptr;
    }
    return root.release();
}

int Protocol_client_ackHeadParse(PROTOCOL_ACK_HEAD_S* pstAck, const char* pszText)
{
    json_ptr root(cJSON_Parse(pszText));
    if (!root) {
        MAIN_Log_Limited("[%s]: cJSON_Parse err!\n");
        return -1;
    }
    const cJSON* ack = cJSON_GetObjectItem(root.get(), "ack");
    if (!cJSON_IsObject(ack)) {
        MAIN_Log_Limited("[%s]: get ack err!\n");
        return -1;
    }
    const char* cmd = string_member(ack, "cmd");
    const char* status = string_member(ack, "status");
    const char* hostid = string_member(ack, "hostid");
    const char* deviceid = string_member(ack, "deviceid");
    if (cmd == nullptr || status == nullptr || hostid == nullptr || deviceid == nullptr) {
        MAIN_Log_Limited("[%s]: get cmd err!\n");
        return -1;
    }
    MAIN_StrCopy(pstAck->cmd, cmd);
    MAIN_StrCopy(pstAck->status, status);
    MAIN_StrCopy(pstAck->hostid, hostid);
    MAIN_StrCopy(pstAck->deviceid, deviceid);
    int32_t s32Seq = 0;
    if (JSON_GetIntOrBool(ack, "seq", &s32Seq) != 0)
        pstAck->seq = s32Seq;
    return 0;
}

int Protocol_client_joinGroup(PROTOCOL_CLIENT_S* pstClient, int32_t s32Sock)
{
    unsigned char loop = 0;
    if (setsockopt(s32Sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        MAIN_Log_Printf("[%s]: setsockopt broadcaset error!!!\n");
        perror("Setting IP_MULTICAST_LOOP error:");
        close(s32Sock);
        return -1;
    }
    ip_mreqn mreq{};
    inet_pton(AF_INET, pstClient->group, &mreq.imr_multiaddr);
    mreq.imr_ifindex = static_cast<int>(HOST_IfaceIndex(pstClient->eth));
    if (setsockopt(s32Sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        MAIN_Log_Printf("[%s]: setsockopt IP_ADD_MEMBERSHIP error!!!\n");
        perror("add IP_ADD_MEMBERSHIP error:");
        Protocol_client_leaveGroup(pstClient, s32Sock);
        close(s32Sock);
        return -1;
    }
    return 0;
}

int Protocol_client_leaveGroup(PROTOCOL_CLIENT_S* pstClient, int32_t s32Sock)
{
    ip_mreqn mreq{};
    inet_pton(AF_INET, pstClient->group, &mreq.imr_multiaddr);
    mreq.imr_ifindex = static_cast<int>(HOST_IfaceIndex(pstClient->eth));
    setsockopt(s32Sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq);
    return 0;
}

void* Protocol_client_recvThread(void* pArg)
{
    auto* client = static_cast<PROTOCOL_CLIENT_S*>(pArg);
    prctl(PR_SET_NAME, "MulticastRecv");
    char azRecv[PROTOCOL_CLIENT_BUF_LEN];
    uint32_t u32AddrSeen = 0; // no setting of the interface counted yet
    while (client->bStop == 0) {
        follow_address(client, &u32AddrSeen);
        pollfd fds[2] = {{client->sockfd, POLLIN, 0}, {client->wakefd, POLLIN, 0}};
        if (poll(fds, 2, RECV_WAKE_MS) <= 0 || (fds[0].revents & POLLIN) == 0)
            continue;
        // One byte short of the buffer, so that a zero always follows.
        memset(azRecv, 0, sizeof azRecv);
        ssize_t len = recv(client->sockfd, azRecv, sizeof azRecv - 1, 0);
        if (len > 0)
            take_datagram(client, azRecv, static_cast<size_t>(len));
    }
    return nullptr;
}

int reponse_ipinfo_parse(const char* pszText, char* pszIp, int32_t* ps32Id)
{
    switch (ipinfo_read(pszText, pszIp, ps32Id)) {
    case 0:
        return 0;
    case 1:
        MAIN_Log_Limited("[%s]: cJSON_Parse err!\n");
        return -1;
    case 2:
        MAIN_Log_Limited("[%s]: %s: get id err!\n", "reponse_ipinfo_parse");
        return -1;
    default:
        MAIN_Log_Limited("[%s]: %s: get ip err!\n", "reponse_ipinfo_parse");
        return -1;
    }
}

int reponse_streaminfo_parse(const char* pszText, MAIN_STREAM_INFO_S* pstInfo)
{
    json_ptr root(cJSON_Parse(pszText));
    if (!root) {
        MAIN_Log_Limited("[%s]: cJSON_Parse err!\n");
        return -1;
    }
    const cJSON* ack = cJSON_GetObjectItem(root.get(), "ack");
    if (!cJSON_IsObject(ack)) {
        MAIN_Log_Limited("[%s]: get ack err!\n");
        return -1;
    }
    // Refused rather than cut: a cut id would name another box.
    memset(pstInfo->deviceid, 0, sizeof pstInfo->deviceid);
    if (JSON_GetString(ack, "deviceid", pstInfo->deviceid, sizeof pstInfo->deviceid) == 0) {
        MAIN_Log_Limited("[%s]: get deviceid err!\n");
        return -1;
    }
    const cJSON* streams = cJSON_GetObjectItem(root.get(), "stream");
    if (!cJSON_IsArray(streams)) {
        MAIN_Log_Limited("[%s]: get stream err!\n");
        return -1;
    }
    int count = cJSON_GetArraySize(streams);
    pstInfo->count = count < MAIN_STREAM_MAX ? count : MAIN_STREAM_MAX;
    const cJSON* element = streams->child;
    for (int32_t i = 0; i < pstInfo->count && element != nullptr; ++i, element = element->next) {
        MAIN_STREAM_ENTRY_S& entry = pstInfo->stream[i];
        int32_t s32Id = 0;
        if (JSON_GetIntOrBool(element, "id", &s32Id) == 0) {
            MAIN_Log_Limited("[%s]: get id err!\n");
            return -1;
        }
        pstInfo->id = s32Id;
        const char* status = string_member(element, "status");
        if (status == nullptr) {
            MAIN_Log_Limited("[%s]: get status err!\n");
            return -1;
        }
        entry.valid = strcmp(status, "true") == 0 ? 1 : 0;
        if (!decimal_member(element, "width", &entry.width) || !decimal_member(element, "height", &entry.height)) {
            MAIN_Log_Limited("[%s]: get status err!\n");
            return -1;
        }
        if (!decimal_member(element, "vsync", &entry.vsync)) {
            MAIN_Log_Limited("[%s]: get vsync err!\n");
            return -1;
        }
        if (!decimal_member(element, "async", &entry.async)) {
            MAIN_Log_Limited("[%s]: get async err!\n");
            return -1;
        }
        const char* url = string_member(element, "url");
        if (url == nullptr) {
            MAIN_Log_Limited("[%s]: get status err!\n");
            return -1;
        }
        // Refused rather than cut, as the device id is: a cut URL names
        // another stream, which the box would then play.
        if (strlen(url) >= sizeof entry.url) {
            MAIN_Log_Limited("[%s]: url of %u characters, longer than %u: refused\n",
                             static_cast<unsigned>(strlen(url)), static_cast<unsigned>(sizeof entry.url - 1));
            return -1;
        }
        memset(entry.url, 0, sizeof entry.url);
        MAIN_StrCopy(entry.url, url);
        const cJSON* hdcp = cJSON_GetObjectItem(element, "hdcp");
        if (hdcp != nullptr)
            entry.hdcp = cJSON_IsNumber(hdcp) ? hdcp->valueint : cJSON_IsTrue(hdcp) ? 1 : 0;
        memset(entry.alias, 0, sizeof entry.alias);
        if (cJSON_GetObjectItem(element, "alias") == nullptr) {
            static MAIN_LOG_LIMIT_S s_stAliasLimit;
            if (MAIN_Log_Admit(&s_stAliasLimit))
                console_printf("get status err!\n");
        } else if (const char* alias = string_member(element, "alias")) {
            MAIN_StrCopy(entry.alias, alias);
        }
    }
    return 0;
}

int Protocol_client_getIp(PROTOCOL_CLIENT_S* pstClient, const char* pszTarget, int32_t s32WaitMs, char* pszIp,
                          int32_t* ps32Id)
{
    WAIT_RESULT_E enResult =
        request_wait(pstClient, "ip get", pszTarget, s32WaitMs, ip_answer_from_target,
                     [&](const char* answer) { return reponse_ipinfo_parse(answer, pszIp, ps32Id); });
    return enResult == WAIT_FAILED ? -1 : 0;
}

int Protocol_client_getstream(PROTOCOL_CLIENT_S* pstClient, const char* pszTarget, int32_t s32WaitMs,
                              MAIN_STREAM_INFO_S* pstInfo)
{
    WAIT_RESULT_E enResult =
        request_wait(pstClient, "stream get", pszTarget, s32WaitMs, nullptr,
                     [&](const char* answer) { return reponse_streaminfo_parse(answer, pstInfo); });
    // An answer that is not this box's "success" gives the stream playback
    // nothing to play.
    return enResult == WAIT_DONE || enResult == WAIT_IDLE ? 0 : -1;
}

int Protocol_client_setMatrix(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId)
{
    return send_source(pstClient, Form::Log, "matrix set", "rxsource", s32Target, s32TxId);
}

int Protocol_client_setMatrixV2(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId)
{
    return send_source(pstClient, Form::Console, "matrix set v2", "rxsource", s32Target, s32TxId);
}

int Protocol_client_setMatrixV3(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId)
{
    return send_source(pstClient, Form::Console, "matrix set v3", "rxsource", s32Target, s32TxId);
}

int Protocol_client_setSerialMatrix(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId)
{
    return send_source(pstClient, Form::Console, "serial matrix set", "serialsource", s32Target, s32TxId);
}

int Protocol_client_setSerialMatrixV2(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId)
{
    return send_source(pstClient, Form::Console, "serial matrix set v2", "serialsource", s32Target, s32TxId);
}

int Protocol_client_setIrMatrix(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId)
{
    return send_source(pstClient, Form::Console, "ir matrix set", "irsource", s32Target, s32TxId);
}

int Protocol_client_setIrMatrixV2(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId)
{
    return send_source(pstClient, Form::Console, "ir matrix set v2", "irsource", s32Target, s32TxId);
}

int Protocol_client_setUsbMatrix(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId)
{
    return send_source(pstClient, Form::Console, "usb matrix set", "usbsource", s32Target, s32TxId);
}

int Protocol_client_setUsbMatrixV2(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32TxId)
{
    return send_source(pstClient, Form::Console, "usb matrix set v2", "usbsource", s32Target, s32TxId);
}

int Protocol_client_copyEdid(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32RxId)
{
    return send_number(pstClient, "edid copy", "txedid", "rxid", s32Target, s32RxId);
}

int Protocol_client_setEdidIndex(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32Index)
{
    return send_number(pstClient, "edid index set", "txedid", "edidindex", s32Target, s32Index);
}

int Protocol_client_setRxPermission(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32Permission)
{
    return send_number(pstClient, "config set rx permission", nullptr, "permission", s32Target, s32Permission);
}

int Protocol_client_setRxScale(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32Scale)
{
    return send_number(pstClient, "config set rx scale", nullptr, "scale", s32Target, s32Scale);
}

int Protocol_client_setRxId(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32Id)
{
    return send_number(pstClient, "config set rxid", nullptr, "id", s32Target, s32Id);
}

int Protocol_client_setTxId(PROTOCOL_CLIENT_S* pstClient, int32_t s32Target, int32_t s32Id)
{
    return send_number(pstClient, "config set txid", nullptr, "id", s32Target, s32Id);
}

int Protocol_client_getIframe(PROTOCOL_CLIENT_S* pstClient, const char* pszTarget)
{
    return send_request(pstClient, Form::Log, false, "iframe get", pszTarget, nullptr);
}

int Protocol_client_sendData(PROTOCOL_CLIENT_S* pstClient, const char* pszTarget, const char* pszCmd,
                             const uint8_t* pu8Data, int32_t s32Len)
{
    // The base64 text and its terminator must fit the data buffer.
    if (s32Len < 0 || (s32Len > 0 && pu8Data == nullptr) ||
        4 * ((static_cast<int64_t>(s32Len) + 2) / 3) + 1 > PROTOCOL_GROUP_BUF_LEN) {
        MAIN_Log_Printf("[%s]: %s: %d data bytes do not fit a request\n", pszCmd, s32Len);
        return -1;
    }
    char azCmd[32] = {0};
    MAIN_StrCopy(azCmd, pszCmd);
    return send_request(pstClient, Form::Log, false, azCmd, pszTarget, [&](cJSON* root) {
        char azData[PROTOCOL_GROUP_BUF_LEN] = {0};
        if (s32Len > 0)
            base64_encode_vexta(azData, pu8Data, s32Len);
        return cJSON_AddStringToObject(root, "data", azData) != nullptr;
    });
}

int Protocol_client_sendSerialData(PROTOCOL_CLIENT_S* pstClient, const char* pszTarget, const uint8_t* pu8Data,
                                   int32_t s32Len)
{
    return Protocol_client_sendData(pstClient, pszTarget, "serial data", pu8Data, s32Len);
}

int Protocol_client_sendIrData(PROTOCOL_CLIENT_S* pstClient, const char* pszTarget, const uint8_t* pu8Data,
                               int32_t s32Len)
{
    return Protocol_client_sendData(pstClient, pszTarget, "ir data", pu8Data, s32Len);
}

PROTOCOL_CLIENT_S* Protocol_client_of(const PROTOCOL_NET_CONF_S* pstConf)
{
    if (pstConf == nullptr || pstConf->bInit == 0 || pstConf->handle == -1)
        return nullptr;
    return reinterpret_cast<PROTOCOL_CLIENT_S*>(pstConf->handle);
}
