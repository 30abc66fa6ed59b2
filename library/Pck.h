// PCK data: the game's compressed files. A gzip member whose every byte is scrambled with a
// one-byte key; the key, XOR 200, is the first byte. Every function that returns a buffer
// returns a new[] one that the caller releases with delete[]; failures give null and a
// length of 0.
#ifndef ZEP_PCK_H
#define ZEP_PCK_H

// Whether the bytes are PCK data: at least three, the second and third unscrambling to the
// gzip magic 1F 8B.
bool IsDataPCK(const unsigned char* data, unsigned long size);

// Unscrambles `data` in place (so it stays unscrambled also when unpacking then fails) and
// inflates the member; the plain length goes to `outSize`.
unsigned char* UnPCKData(unsigned char* data, unsigned long size, unsigned long* outSize);

// Reads the whole file at `path` and unpacks it as UnPCKData does.
unsigned char* UnPCKFile(const char* path, unsigned long* outSize);

// A plain (unscrambled) gzip member of the bytes with `mtime` as its time stamp: deflated at
// level 9 without a zlib wrapper, OS byte 11, CRC-32 and length behind.
unsigned char* CompressPCKData(unsigned char* data, unsigned long size, unsigned long* outSize,
                               unsigned long mtime);

// PCK data of the bytes: a member made with the current time, scrambled with a key taken
// from the processor clock.
unsigned char* PCKData(unsigned char* data, unsigned long size, unsigned long* outSize);

#endif  // ZEP_PCK_H
