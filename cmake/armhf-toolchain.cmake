# Cross build for the box's own processor: 32-bit ARM, hard-float ABI
# (arm-linux-gnueabihf), with Debian's cross compilers and the multiarch
# libraries (the ":armhf" packages of scripts/packages-armhf, whose headers
# and libraries lie beside the machine's own under /usr, not in a sysroot).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# RX_ARMHF_TIME64=ON builds for 64-bit time_t and off_t, the ABI of newer
# armhf systems; the default is the classic one with 32-bit time_t and off_t.
#
# The test programs and the tools they start run under qemu-user. qemu-arm
# loads the multiarch C library (-L /, where /lib/ld-linux-armhf.so.3 is):
# the cross toolchain's own copy of the C library is made for linking only.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# find_library and find_package look in /usr/lib/arm-linux-gnueabihf (the
# library architecture above) and never in the machine's own library folder;
# programs (pkg-config, python3) are the machine's.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The machine's pkg-config, reading only the armhf .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

find_program(RX_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${RX_QEMU_ARM} -L /)

if(RX_ARMHF_TIME64)
  string(APPEND CMAKE_C_FLAGS_INIT " -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
endif()
