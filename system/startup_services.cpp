// Start-up services (see startup_services.h). The moves that the box does with
// "mv" go through the host layer, which records the command and moves the file
// below the run root.
#include "system/startup_services.h"

#include "core/main_log.h"
#include "platform/host_root.h"
#include "platform/host_runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool exists(const char* boxPath)
{
    struct stat st {};
    return HOST_Stat(boxPath, &st) == 0;
}

} // namespace

int MAIN_Update_Mark(int bMark)
{
    // Only its presence matters: nobody else needs to write into the marker.
    if (bMark)
        return HOST_MakeDir("/root/update", 0755) == 0 ? 0 : -1;
    return HOST_RemoveDir("/root/update") == 0 ? 0 : -1;
}

int MAIN_Update_Check(void)
{
    if (exists("/root/update"))
        return -1;
    FILE* fp = HOST_Popen("killall -9 WebUpdate", "w");
    if (fp == nullptr)
        MAIN_Log_Printf("[%s]: killall -9 WebUpdate error!\n");
    else
        HOST_Pclose(fp);
    return 0;
}

// The picture is copied in blocks rather than read whole into one buffer:
// the copy never needs memory the size of the file.
int MAIN_Save_bootlogo(void)
{
    if (!exists("/mnt/mtd/Video-over-IP.jpg"))
        return 0;
    HOST_Fd in(HOST_OpenFile("/mnt/mtd/Video-over-IP.jpg", O_RDONLY));
    if (!in) {
        MAIN_Log_Printf("[%s]: MAIN_Save_bootlogo pRead err\n");
        return -1;
    }
    HOST_Fd out(HOST_OpenFile("/root/Video-over-IP.jpg", O_WRONLY | O_CREAT | O_TRUNC));
    if (!out) {
        MAIN_Log_Printf("[%s]: MAIN_Save_bootlogo pWrite err\n");
        return -1;
    }
    struct stat st {};
    uint64_t u64Size = fstat(in.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t u64Copied = 0;
    int result = HOST_CopyData(in.get(), out.get(), u64Size, &u64Copied);
    if (result == HOST_COPY_READ_FAILED || (result == HOST_COPY_OK && u64Copied < u64Size)) {
        MAIN_Log_Printf("[%s]: MAIN_Save_bootlogo fread err\n");
        return -1;
    }
    if (result != HOST_COPY_OK || close(out.release()) != 0) {
        MAIN_Log_Printf("[%s]: MAIN_Save_bootlogo fwrite err\n");
        return -1;
    }
    return 0;
}

int MAIN_Recover_bootlogo(int s32Arg)
{
    (void)s32Arg;
    if (!exists("/root/Video-over-IP.jpg"))
        return 0;
    if (HOST_Move("/root/Video-over-IP.jpg", "/mnt/mtd") != 0) {
        MAIN_Log_Printf("[%s]: MAIN_Recover_bootlogo system failed: (%d)(%s)", errno, strerror(errno));
        return -1;
    }
    return 0;
}

int MAIN_Init_SysPassword(void)
{
    if (!exists("/mnt/mtd/passwd"))
        return 0;
    int ret = HOST_Move("/mnt/mtd/passwd", "/etc/passwd");
    MAIN_Log_Printf("[%s]: %s: system return %d %s\n", "MAIN_Init_SysPassword", ret, strerror(errno));
    return 0;
}
