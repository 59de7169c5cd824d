// The x86 branch filter: the E8/E9 conversion over a whole buffer, with the
// buffer's position in the image as origin.
#include "e8e9_conversion.hpp"
#include "vesk_native.h"

extern "C" VESK_API void bcj_x86_forward(std::uint8_t* data, std::uint64_t length,
                                         std::uint32_t start_offset) noexcept {
    vesk::e8e9_convert(data, length, start_offset, vesk::BranchDirection::encode);
}

extern "C" VESK_API void bcj_x86_reverse(std::uint8_t* data, std::uint64_t length,
                                         std::uint32_t start_offset) noexcept {
    vesk::e8e9_convert(data, length, start_offset, vesk::BranchDirection::decode);
}
