// The rules a static address, netmask and gateway are held to.
#include "system/network.h"
#include "tests/support/run_root.h"

#include <gtest/gtest.h>

TEST(NetCheck, AddressesAndMasks)
{
    TestRunRoot root;
    struct Case {
        const char* text;
        int ipv4;
        int mask;
    } cases[] = {
        {"192.168.1.10", 1, 0},    {"255.255.255.0", 1, 1},
        {"255.255.255.255", 1, 1}, {"0.0.0.0", 1, 1},
        {"255.0.255.0", 1, 0},     {"128.0.0.0", 1, 1},
        {"192.168.1", 0, 0},       {"192.168.1.256", 0, 0},
        {"10.0.0.1 ", 0, 0},       {"", 0, 1},
        {"a.b.c.d", 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MAIN_Net_IsValidIpv4(c.text), c.ipv4) << c.text;
        EXPECT_EQ(MAIN_Net_IsValidMask(c.text), c.mask) << c.text;
    }
    // A null address gives 0; the mask check is not tried with null.
    EXPECT_EQ(MAIN_Net_IsValidIpv4(nullptr), 0);
}

TEST(NetCheck, AddressMaskAndGatewayTriples)
{
    TestRunRoot root;
    struct Case {
        const char* ip;
        const char* mask;
        const char* gw;
        const char* refusal; // nullptr: accepted
    } cases[] = {
        {"192.168.1.10", "255.255.255.0", "192.168.1.1", nullptr},
        {"192.168.1.10", "255.255.255.0", "192.168.1.10", nullptr},
        {"10.1.2.3", "255.0.0.0", "10.0.0.1", nullptr},
        {"192.168.1", "255.255.255.0", "192.168.1.1", "\"192.168.1\" is not a valid IPv4 address"},
        {"192.168.1.300", "255.255.255.0", "192.168.1.1", "\"192.168.1.300\" is not a valid IPv4 address"},
        {"192.168.1.10", "255.255.255", "192.168.1.1", "mask fail,not valid_ipv4_address"},
        {"192.168.1.10", "255.255.255.0", "gateway", "gw fail,not valid_ipv4_address"},
        {"127.0.0.5", "255.255.255.0", "127.0.0.1", "IP error,1-126,127-223"},
        {"224.1.1.1", "255.255.255.0", "224.1.1.2", "IP error,1-126,127-223"},
        {"0.1.2.3", "255.255.255.0", "0.1.2.1", "IP error,1-126,127-223"},
        {"192.168.1.10", "255.255.255.0", "240.0.0.1", "gw error,1-126,127-223"},
        {"192.168.1.10", "255.0.255.0", "192.168.1.1", "mask error,not contiue 1"},
        {"192.168.1.10", "0.0.0.0", "192.168.1.1", "IP and mask combination error,a&b=0,b=0"},
        {"192.168.1.10", "128.0.0.0", "192.168.1.1", "IP and mask combination error,a&b=80000000,b=80000000"},
        {"192.168.1.10", "255.255.255.0", "192.168.2.1", "IP and gateway combination error"},
        {"192.168.1.10", "255.255.255.255", "192.168.1.1", "IP and gateway combination error"},
        {"192.168.1.10", "255.255.255.255", "192.168.1.10", "IP can not be the first IP"},
        {"192.168.1.0", "255.255.255.0", "192.168.1.1", "IP can not be the first IP"},
        {"192.168.1.255", "255.255.255.0", "192.168.1.1", "IP can not be the last IP"},
        {"192.168.1.10", "255.255.255.0", "192.168.1.0", "gw can not be the first IP"},
        {"192.168.1.10", "255.255.255.0", "192.168.1.255", "gw can not be the last IP"},
    };
    for (const Case& c : cases) {
        // Stdout is captured per case so each refusal text is searched only in that case's output.
        testing::internal::CaptureStdout();
        int ret = MAIN_Net_CheckIpMaskGw(c.ip, c.mask, c.gw);
        std::string out = testing::internal::GetCapturedStdout();
        // Identifies the failing triple in the message, as "ip mask gw".
        std::string label = std::string(c.ip) + " " + c.mask + " " + c.gw;
        if (c.refusal == nullptr) {
            EXPECT_EQ(ret, 0) << label << "\n" << out;
        } else {
            EXPECT_EQ(ret, -1) << label;
            EXPECT_NE(out.find(c.refusal), std::string::npos) << label << "\n" << out;
        }
    }
}
