# The board: ARM9 (ARMv5TE, soft float) Linux, with Debian's g++-arm-linux-gnueabi.
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake \
#         -DRTU_SIM_BOARD=OFF -DRTU_TESTS=OFF -DRTU_BENCH=OFF
# With qemu-user-static installed, tests and tools built this way run on the host through
# CMAKE_CROSSCOMPILING_EMULATOR (ctest does it by itself).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(RTU_ARM_TRIPLE arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${RTU_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${RTU_ARM_TRIPLE}-g++)
# 64-bit file offsets: with a 32-bit off_t, readdir fails (EOVERFLOW) on file systems that
# hand out 64-bit directory cookies, as ext4 does to a 32-bit process under qemu-user.
set(CMAKE_C_FLAGS_INIT "-march=armv5te -marm -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -marm -D_FILE_OFFSET_BITS=64")
# ARMv5 has no 64-bit atomic instructions: the shared 64-bit words go through libatomic.
set(CMAKE_C_STANDARD_LIBRARIES "-latomic")
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic")

set(CMAKE_FIND_ROOT_PATH /usr/${RTU_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
# Header-only packages (CLI11, nlohmann-json) come from the host; a GoogleTest built for the
# target is passed in CMAKE_PREFIX_PATH.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/${RTU_ARM_TRIPLE})
