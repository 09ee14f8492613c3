// Host layer: serial ports, input devices and the console.
//
// Three kinds of box device are not plain stand-in files:
//  - the UARTs "/dev/ttyAMA<n>" are real pseudo-terminals: a test (or a person)
//    makes a pair and links the box path under the run root to its slave end.
//    Such a link is followed only when it reads "/dev/pts/<number>" and the
//    device behind it is a pseudo-terminal slave; anything else is refused, so
//    a run root can never reach another device of the machine this way.
//  - the input devices "/dev/input/event<n>" are regular files or FIFOs under
//    the run root into which tests write real `struct input_event` records;
//    they are opened without following links, and for reading only: a FIFO
//    whose writer has gone reads its end, as an unplugged device fails.
//  - the console "/dev/tty0" is a plain stand-in file (made on first use). Its
//    KDSETLED request is emulated: the LED state is kept here and written to
//    "$RX_ROOT/.host/keyboard_leds"; no ioctl reaches the machine's console.
// A device that is refused (wrong kind, a link elsewhere) or a UART that is
// missing is recorded in "$RX_ROOT/.host/devices.log", once per path and
// reason until the path opens again; callers retry by opening anew.
//
// HOST_Open, HOST_Ioctl and HOST_Close (host_dev.h) hand these paths and
// descriptors to the functions below.
#pragma once

// Whether `boxPath` is one of the devices above.
bool HOST_TtyOwns(const char* boxPath);

// Opens such a device as open(2) would, with `flags` plus O_NOCTTY and
// O_CLOEXEC; -1 with errno on failure (EACCES for a refused kind).
int HOST_TtyOpen(const char* boxPath, int flags);

// When `fd` is an open console stand-in, carries out the request on it, puts
// the ioctl result in *pRet and returns true; otherwise returns false.
bool HOST_TtyIoctl(int fd, unsigned long request, void* arg, int* pRet);

// Whether a UART link target reads "/dev/pts/<number>".
bool HOST_TtyPtsTarget(const char* target);

// Forgets `fd` before it is closed.
void HOST_TtyClosed(int fd);
