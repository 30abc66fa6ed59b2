#include "7Decoder.h"

unsigned char* LZMADecode_C(unsigned char*, unsigned long, unsigned long* outSize, int* result) {
    if (outSize) *outSize = 0;
    if (result) *result = kLzmaResultFail;
    return nullptr;
}
