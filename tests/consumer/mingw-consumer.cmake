# The project's MinGW toolchain, with the consumer's install prefix added to the
# places searched for the target's packages and libraries.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/mingw-w64-x86_64.cmake)
list(APPEND CMAKE_FIND_ROOT_PATH "$ENV{VESK_CONSUMER_PREFIX}")
