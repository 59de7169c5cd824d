/* Uses the library from C: its version macros and one call of each kind. */
#include <stdio.h>
#include <string.h>

#include <vesk_native.h>

int crc_check_from_cpp(void);

int main(void) {
    static const char check[] = "123456789";
    /* The length 9 leaves out the NUL that ends the literal. */
    const uint32_t crc = fast_crc32((const uint8_t*)check, 9, 0);
    DedupTable* table = dedup_create(0);
    /* Failures are counted instead of ending the run, so one run reports them all; the exit code
       is 1 however many there are. */
    int failures = 0;
    if (crc != 0xCBF43926u) {
        printf("fast_crc32 gave %08x\n", (unsigned)crc);
        ++failures;
    }
    if (table == NULL) {
        printf("dedup_create gave NULL\n");
        ++failures;
    }
    dedup_destroy(table);
    /* Adds 1 when the C++ check fails, otherwise 0. */
    failures += crc_check_from_cpp();
    printf("vesk_native %s (%d.%d.%d): %s\n", VESK_NATIVE_VERSION_STRING, VESK_NATIVE_VERSION_MAJOR,
           VESK_NATIVE_VERSION_MINOR, VESK_NATIVE_VERSION_PATCH, failures == 0 ? "ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
