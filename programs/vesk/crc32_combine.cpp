// The CRC-32 is linear over GF(2): the register after A then B is the register
// after A, carried through B's length of zero bytes, xored with what B alone
// gives (the start and end inversions cancel out in that sum). Carrying a
// register through n zero bits is multiplying it by x^n modulo the CRC's
// polynomial, and x^(8n) is built by squaring, in at most 64 steps whatever n.
#include "crc32_combine.hpp"

namespace vesk::cli {
namespace {

// Polynomials are held as the CRC holds its register: reflected, the
// coefficient of x^0 in the top bit, that of x^31 in the lowest.
constexpr std::uint32_t reflected_polynomial = 0xEDB88320u;
constexpr std::uint32_t one = 0x80000000u; // x^0

/// a * b modulo the polynomial.
std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = one; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) {
            product ^= b;
        }
        b = (b & 1u) != 0 ? (b >> 1) ^ reflected_polynomial : b >> 1; // b * x
    }
    return product;
}

} // namespace

std::uint32_t combined_crc32(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
    std::uint32_t shift = one;          // x^(8 * the bytes taken so far)
    std::uint32_t power = one >> 8;     // x^8, then x^16, x^32, ...: one byte, two, four
    for (std::uint64_t bytes = second_length; bytes != 0; bytes >>= 1) {
        if ((bytes & 1u) != 0) {
            shift = multiply(shift, power);
        }
        power = multiply(power, power);
    }
    return multiply(first, shift) ^ second;
}

} // namespace vesk::cli
