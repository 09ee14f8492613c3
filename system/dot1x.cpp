// Wired 802.1X (see dot1x.h). Runs on the housekeeping thread only; the
// password is written only to the supplicant's file, never to the log.
#include "system/dot1x.h"

#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_root.h"
#include "platform/host_runner.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kConfFile = "/tmp/wpa_supplicant.conf";
constexpr const char* kLogFile = "/tmp/wpa_supplicant.log";

// A credential goes between double quotes of the supplicant's file: a quote,
// a backslash or a control character there would end or change the value.
bool quotable(const char* pszText)
{
    for (const char* p = pszText; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

} // namespace

int MAIN_8021xClient_Start(const char* pszIdentity, const char* pszPassword)
{
    if (pszIdentity == nullptr || pszPassword == nullptr || pszIdentity[0] == '\0' || !quotable(pszIdentity) ||
        !quotable(pszPassword))
        return -1;
    FILE* fp = MAIN_OpenFixedFile(kConfFile, "w", 0600);
    if (fp == nullptr) {
        MAIN_Log_Printf("[%s]: %s: create config file fail!\n", "MAIN_8021xClient_Start");
        return -1;
    }
    HOST_FILE_PTR file(fp);
    fprintf(fp,
            "ctrl_interface=/var/run/wpa_supplicant\nctrl_interface_group=root\nap_scan=0\nnetwork={\n"
            "key_mgmt=IEEE8021X\neap=MD5\nidentity=\"%s\"\npassword=\"%s\"\neapol_flags=0\n}",
            pszIdentity, pszPassword);
    if (fflush(fp) != 0 || ferror(fp)) {
        MAIN_Log_Printf("[%s]: %s: create config file fail!\n", "MAIN_8021xClient_Start");
        return -1;
    }
    file.reset();
    const char* const argv[] = {
        "/mnt/mtd/wpa_supplicant", "-f", kLogFile, "-B", "-i", "eth0", "-c", kConfFile, "-D", "wired", nullptr};
    FILE* pipe = HOST_PopenArgv(argv, "r");
    if (pipe == nullptr)
        return -1;
    // Returns once the supplicant has put itself into the background.
    HOST_Pclose(pipe);
    return 0;
}

int MAIN_8021x_Stop(void)
{
    const char* const argv[] = {"killall", "-9", "wpa_supplicant", nullptr};
    HOST_SystemArgv(argv);
    HOST_RemoveFile(kLogFile);
    return 0;
}
