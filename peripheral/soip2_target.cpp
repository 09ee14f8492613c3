// Re-pointing the extension clients (see soip2.h). Any thread may call these:
// the control protocol's source setters, the stream playback when the video
// source changes, the web and key paths. The target text and the clearing of
// the run word that goes with it are written under the client's own mutex,
// which the client thread takes to read its target; nothing else is done
// under it.
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "core/main_wake.h"
#include "peripheral/soip2.h"
#include "peripheral/soip2_internal.h"
#include "Protocol/source_id.h"

#include <cstring>
#include <pthread.h>

namespace {

class ClientLock {
  public:
    explicit ClientLock(SOIP2_CLIENT_S* pstClient) : mutex_(&pstClient->mutex)
    {
        MAIN_LockOrder_Enter(mutex_, MAIN_LockRank::EXT_CLIENT, "extension client");
        pthread_mutex_lock(mutex_);
    }
    ~ClientLock()
    {
        pthread_mutex_unlock(mutex_);
        MAIN_LockOrder_Leave(mutex_);
    }
    ClientLock(const ClientLock&) = delete;
    ClientLock& operator=(const ClientLock&) = delete;

  private:
    pthread_mutex_t* mutex_;
};

} // namespace

int MAIN_Soip2Target_Set(SOIP2_CLIENT_S* pstClient, const char* pszId, int32_t bOnlyNew)
{
    // A cut id would name another box: refused whole.
    if (pszId == nullptr || strnlen(pszId, sizeof pstClient->azId) >= sizeof pstClient->azId) {
        MAIN_Log_Limited("[%s]: %s: target id refused (more than %d characters)\n", __func__,
                         static_cast<int>(sizeof pstClient->azId) - 1);
        return -1;
    }
    ClientLock lock(pstClient);
    if (bOnlyNew && strncmp(pstClient->azId, pszId, sizeof pstClient->azId) == 0)
        return 0;
    memset(pstClient->azId, 0, sizeof pstClient->azId);
    MAIN_StrCopy(pstClient->azId, pszId);
    pstClient->bValid = 0;
    MAIN_Soip2Client_Wake(pstClient).Wake();
    return 1;
}

int MAIN_Soip2Target_Is(SOIP2_CLIENT_S* pstClient, const char* pszId)
{
    ClientLock lock(pstClient);
    return strncmp(pstClient->azId, pszId, sizeof pstClient->azId) == 0 ? 1 : 0;
}

void MAIN_Soip2Target_Get(SOIP2_CLIENT_S* pstClient, char (&azId)[32])
{
    ClientLock lock(pstClient);
    memset(azId, 0, sizeof azId);
    MAIN_StrCopy(azId, pstClient->azId);
}

int MAIN_SerialTarget_Set(const char* pszId)
{
    return MAIN_Soip2Target_Set(&g_stUartClient, pszId, 0) < 0 ? -1 : 0;
}

int MAIN_IrTarget_Set(const char* pszId)
{
    return MAIN_Soip2Target_Set(&g_stIrClient, pszId, 0) < 0 ? -1 : 0;
}

int MAIN_UsbTarget_Set(const char* pszId)
{
    return MAIN_Soip2Target_Set(&g_stKvmClient, pszId, 0) < 0 ? -1 : 0;
}

bool MAIN_Soip2Target_Take(SOIP2_CLIENT_S* pstClient, char (&azId)[32])
{
    ClientLock lock(pstClient);
    memset(azId, 0, sizeof azId);
    MAIN_StrCopy(azId, pstClient->azId);
    if (Protocol_SourceId_IsNone(Protocol_SourceId_Kind(azId)))
        return false;
    pstClient->bValid = 1;
    return true;
}
