// Sets 921600 baud on a pseudo-terminal and reads it back: what the UART
// tests do with their fastest rates. Passes natively; under an emulator that
// knows no rate above 460800 the speed reads back as 0 and the probe fails,
// which is what its test there expects.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int main()
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("posix_openpt");
        return 2;
    }
    int tty = open(ptsname(master), O_RDWR | O_NOCTTY);
    termios t{};
    if (tty < 0 || tcgetattr(tty, &t) != 0) {
        perror("tcgetattr");
        return 2;
    }
    cfmakeraw(&t);
    cfsetospeed(&t, B921600);
    cfsetispeed(&t, B921600);
    if (tcsetattr(tty, TCSANOW, &t) != 0) {
        perror("tcsetattr B921600");
        return 1;
    }
    termios back{};
    if (tcgetattr(tty, &back) != 0) {
        perror("tcgetattr");
        return 2;
    }
    speed_t got = cfgetospeed(&back);
    printf("B921600 set, read back %s\n", got == B921600 ? "B921600" : "another speed");
    close(tty);
    close(master);
    return got == B921600 ? 0 : 1;
}
