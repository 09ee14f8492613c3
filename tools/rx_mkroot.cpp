// rx_mkroot DIR [--tty1 /dev/pts/N] [--tty2 /dev/pts/N]: makes DIR (relative
// to the working directory, or absolute) a run root
// for rx_main with what a box has from the factory: the firmware version and
// model texts, the device stand-ins, the folder of the input devices and the
// flash partitions, whose "param" partition holds the parameter record with
// the serial number, the MAC and the product names, the service daemon's
// pipes, the front panel's IR receiver, LED attributes and released keys,
// the on-screen font in the program's folder and the boot picture
// with its default copy. Existing files, and
// an existing flash layout, are left as they are. --tty1 and --tty2 link the
// user RS-232 port and the MCU port to the slave ends of pseudo-terminals the
// caller made (rx_mcu_sim links the MCU port itself).
#include "Media/hi_fb.h"
#include "core/main_log.h"
#include "platform/host_avdev.h"
#include "platform/host_dev.h"
#include "platform/host_mtd.h"
#include "platform/host_root.h"
#include "platform/host_tty.h"
#include "system/daemon_fifo.h"
#include "system/image.h"
#include "tools/boot_picture.h"
#include "tools/font_asc16.h"
#include "tools/tool_args.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kSerial = "RX0000000001";
// Locally administered, so that it never stands for a real maker's box.
constexpr const char* kMac = "02:00:00:00:00:01";
constexpr const char* kProduct = "VKX-K7500HYRX";

// Created only where nothing is (not even a link), never through a link.
void write_if_missing(const char* boxPath, const char* text)
{
    HOST_Fd fd(HOST_OpenFile(boxPath, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (!fd)
        return;
    ssize_t n = write(fd.get(), text, strlen(text));
    (void)n;
}

// Lays out the box's partitions, erased, and writes the parameter record
// through the flash store, as the factory would.
int make_flash()
{
    if (HOST_MtdMake(HOST_MTD_BOX_LAYOUT, HOST_MTD_BOX_PARTS) != 0)
        return -1;
    ImageInfo_S info{};
    info.ii_magic = IMAGE_MAGIC;
    ImageSetText(info.ii_sn, kSerial);
    ImageSetText(info.ii_mac, kMac);
    ImageSetText(info.ii_name, kProduct);
    ImageSetText(info.ii_name_hybrid, kProduct);
    uint8_t au8Rec[IMAGE_INFO_SIZE];
    ImageInfo_Encode(info, au8Rec);
    if (ImageInit() != 0)
        return -1;
    int ret;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ParamMutex);
        ret = ImageParamWrite(au8Rec, sizeof au8Rec);
    }
    ImageDeinit();
    return ret;
}

// The host layer follows a UART link only to a pseudo-terminal slave, which
// the command line was checked for.
bool link_uart(const char* boxPath, const char* target)
{
    std::string path = HOST_Path(boxPath);
    unlink(path.c_str());
    if (path.empty() || symlink(target, path.c_str()) != 0) {
        perror("rx_mkroot: symlink");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    ToolArgs args(
        "rx_mkroot", "DIR [OPTION]...",
        "Makes DIR (made when missing; a relative path is taken from the working\n"
        "directory) a run root for rx_main with what a box has from the factory: the\n"
        "firmware version and model texts, the flash partitions with the parameter\n"
        "record (serial number, MAC, product names), the media and panel devices'\n"
        "stand-ins, the service daemon's pipes, the on-screen font and the boot picture.\n"
        "What is there already is left as it is, so it may run on a used run root.\n"
        "Then run the decoder there: RX_ROOT=DIR build/rx_main. Exits 0 when the root\n"
        "is ready, 1 when it could not be made, 2 on a wrong command line.",
        {
            {"--tty1", TOOL_TEXT, "/dev/pts/N", "link the user RS-232 port /dev/ttyAMA1 to this pseudo-terminal slave"},
            {"--tty2", TOOL_TEXT, "/dev/pts/N",
             "link the MCU port /dev/ttyAMA2 to this pseudo-terminal slave\n"
             "(rx_mcu_sim links it itself)"},
        });
    const int parsed = args.Parse(argc, argv);
    if (parsed >= 0)
        return parsed;
    if (args.Operands().size() != 1)
        return args.Fail(args.Operands().empty() ? "the folder DIR is missing" : "one folder only");
    const std::string dir = TOOL_Absolute(args.Operands()[0]);
    char real[PATH_MAX];
    if (dir.find_first_not_of('/') == std::string::npos ||
        (realpath(dir.c_str(), real) != nullptr && strcmp(real, "/") == 0))
        return args.Fail("DIR " + dir + ": the machine's own root folder cannot be a run root");
    // The links are checked before anything is made.
    for (const char* opt : {"--tty1", "--tty2"}) {
        if (args.Given(opt) && !HOST_TtyPtsTarget(args.Text(opt).c_str()))
            return args.Fail(std::string(opt) + " " + args.Text(opt) + ": not a pseudo-terminal /dev/pts/<n>");
    }
    setenv("RX_ROOT", dir.c_str(), 1);
    std::string why;
    if (HOST_Init(&why) != 0)
        return args.Error(why);
    // The flash store's log lines are the program's, not this tool's.
    g_s32DebugMode = -1;
    // The version file holds the bare number with no line break: the readers
    // keep a line break as part of the text, and the on-screen display puts
    // its own "V" in front.
    write_if_missing("/mnt/mtd/version", "1.0.0");
    // No line break: the model text is compared whole with every upgrade file.
    write_if_missing("/mnt/mtd/model", "PWZ-K7600");
    struct stat st {};
    if (HOST_Stat("/proc/mtd", &st) != 0 && make_flash() != 0) {
        fprintf(stderr, "rx_mkroot: cannot make the flash partitions under %s\n", HOST_Root().c_str());
        return 1;
    }
    HOST_MakeDir("/dev/input", 0755);
    // What the box's file systems hold from the start: the web server's
    // configuration folder and the upload folder, which only this program
    // may write into.
    HOST_MakeDir("/mnt/mtd/config", 0755);
    HOST_MakeDir("/tmp/upgrade", 0700);
    std::string font = HOST_WorkPath(FB_FONT_FILE);
    if ((HOST_Stat(font.c_str(), &st) != 0 && FONT_WriteAsc16(font.c_str()) != 0) || HOST_AvDevMake() != 0) {
        fprintf(stderr, "rx_mkroot: cannot make the font or the media devices under %s\n", HOST_Root().c_str());
        return 1;
    }
    for (const char* pszPicture : {"/mnt/mtd/Video-over-IP.jpg", "/mnt/mtd/Video-over-IP-Default.jpg"}) {
        if (HOST_Stat(pszPicture, &st) != 0 && TOOL_WriteBootPicture(pszPicture) != 0) {
            fprintf(stderr, "rx_mkroot: cannot make the boot picture under %s\n", HOST_Root().c_str());
            return 1;
        }
    }
    for (const auto& [opt, boxPath] :
         {std::pair<const char*, const char*>{"--tty1", "/dev/ttyAMA1"}, {"--tty2", "/dev/ttyAMA2"}}) {
        if (args.Given(opt) && !link_uart(boxPath, args.Text(opt).c_str()))
            return 1;
    }
    if (HOST_PanelMake() != 0) {
        fprintf(stderr, "rx_mkroot: cannot make the front panel's stand-ins under %s\n", HOST_Root().c_str());
        return 1;
    }
    if (MAIN_DaemonFifo_Make() != 0) {
        fprintf(stderr, "rx_mkroot: cannot create the service daemon's pipes\n");
        return 1;
    }
    printf("rx_mkroot: %s is a run root (RX_ROOT=%s build/rx_main runs the decoder there)\n", dir.c_str(), dir.c_str());
    return 0;
}
