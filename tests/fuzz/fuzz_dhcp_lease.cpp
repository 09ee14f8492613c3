// Fuzz target of the DHCP lease file: the input is the text the service
// daemon's DHCP client left in "/etc/network.conf" of a run root of its own.
// Besides the sanitizers' checks it traps when a lease is accepted that the
// box could not carry: a gateway outside the address's network, or an
// address, netmask and gateway that the static-address rules refuse.
#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_root.h"
#include "system/dhcp.h"
#include "system/network.h"
#include "tests/fuzz/fuzz_root.h"

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (FUZZ_RootPath().empty()) {
        FUZZ_MakeRoot("fuzz-lease");
        g_s32DebugMode = -1;
    }
    {
        HOST_Fd fd(HOST_OpenFile("/etc/network.conf", O_WRONLY | O_CREAT | O_TRUNC, 0644));
        if (!fd || write(fd.get(), data, size) != static_cast<ssize_t>(size))
            abort();
    }
    DHCPCLIENT_LEASE_S lease{};
    if (Dhcpclient_ReadLease(&lease) != 0)
        return 0;
    char ip[16];
    char mask[16];
    char gw[16];
    MAIN_IpToString(lease.u32Ip, ip);
    MAIN_IpToString(lease.u32Netmask, mask);
    MAIN_IpToString(lease.u32Gateway, gw);
    if (((lease.u32Ip ^ lease.u32Gateway) & lease.u32Netmask) != 0 || MAIN_Net_CheckIpMaskGw(ip, mask, gw) != 0)
        __builtin_trap();
    return 0;
}
