# Toolchain for the 32-bit layer: the host's GCC with -m32 (g++-multilib); the i386 test
# programs run under qemu user emulation, since these machines cannot start i386 binaries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

find_program(VZ_QEMU_I386 qemu-i386-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${VZ_QEMU_I386}")

# Libraries and headers of the host (multiarch); programs are the host's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
