/* The public header must compile as plain C; building this file is the check. */
#include "vesk_native.h"

static const int vesk_statuses_are_constants[] = {FILE_NOT_READ, FILE_STORED, FILE_STORED_FILTERED, FILE_DUPLICATE,
                                                  WRITE_OK, WRITE_CRC_MISMATCH, WRITE_OPEN_FAILED, WRITE_IO_FAILED};

int vesk_header_compiles_as_c(void) {
    uint32_t (*crc)(const uint8_t*, uint64_t, uint32_t) = fast_crc32;
    DedupTable* table = 0;
    const vesk_path_char* path = 0;
    (void)table;
    (void)path;
    return crc != 0 && vesk_statuses_are_constants[0] == 0;
}
