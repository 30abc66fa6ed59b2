// convert: the conversion of ZEPConvert with a conventional exit status. The converter's
// own report goes to standard output with --verbose; otherwise it is kept and shown on
// standard error only when the conversion fails.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "7Decoder.h"
#include "Commands.h"
#include "Console.h"
#include "ConvertPipeline.h"
#include "IOUtil.h"
#include "OldFormat.h"
#include "PlatformStreams.h"
#include "ZepFile.h"

namespace zeptool {

// Loads the whole file, decodes it in memory and gives the text to ConvertDecodedText together
// with newPath. The output folder is checked before the reading and decoding, so a wrong path is
// reported early.
int RunConvert(const std::string& oldPath, const std::string& newPath, bool verbose) {
    if (CBaseFile::CheckFile(oldPath, nullptr) != 0)
        return Fail(oldPath, "is already in the new format; there is nothing to convert");
    zep::FileHandle input = zep::FileHandle::Open(oldPath, "rb");
    if (!input) return Fail(oldPath, "cannot be opened");
    if (!CheckOutputFolder(newPath)) return kExitFailure;
    long long size = zep::BytesLeft(input.get());
    std::unique_ptr<unsigned char[]> raw;
    if (size > 0) raw = zep::ReadExact(input.get(), static_cast<size_t>(size));
    input.Close();
    // raw is still null when the size was not positive or the read failed; a size of 0 alone gets
    // its own message.
    if (!raw) return Fail(oldPath, size == 0 ? "is empty" : "cannot be read");

    std::uint64_t decodedLength = 0;
    int result = kLzmaResultOk;
    std::unique_ptr<unsigned char[]> decoded(
        LZMADecode_C(raw.get(), static_cast<std::uint64_t>(size), &decodedLength, &result));
    // The compressed bytes have served their purpose; freeing them here avoids holding both copies
    // during the conversion.
    raw.reset();
    if (!decoded && result == kLzmaResultTruncated)
        return Fail(oldPath, "damaged or cut short: the LZMA stream ends early");
    if (!decoded)
        return Fail(oldPath, "cannot be decoded: not an old-format package (LZMA-alone stream)");
    // A length above INT64_MAX would not fit the signed type, so it is held at that limit.
    const std::int64_t length = decodedLength > static_cast<std::uint64_t>(INT64_MAX)
                                    ? INT64_MAX
                                    : static_cast<std::int64_t>(decodedLength);

    // Stays empty with verbose, where the report goes straight to standard output; the test of
    // captured after the conversion relies on this.
    zep::FileHandle captured;
    FILE* out = stdout;
    if (!verbose) {
        captured = zep::FileHandle(zep::platform::OpenUnnamedTemporary());
        if (!captured) return Fail(oldPath, "cannot make a temporary file for the report");
        out = captured.get();
    }
    std::string why;
    const int status =
        ConvertDecodedText(reinterpret_cast<char*>(decoded.get()), length, newPath, out, &why);
    fflush(out);
    // The converter's 1 means success, while 1 as an exit status is kExitFailure, so status must
    // not be returned as it is.
    if (status == 1) {
        if (!verbose) printf("%s: converted to %s\n", oldPath.c_str(), newPath.c_str());
        return kExitOk;
    }
    if (captured) {
        // The converter's report tells what went wrong.
        rewind(captured.get());
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, captured.get())) > 0)
            fwrite(buffer, 1, got, stderr);
    }
    // A reason from the converter goes into the message; without one, the message below can only
    // name possible causes.
    if (!why.empty()) return Fail(oldPath, "cannot be converted: " + why + "; nothing was written");
    return Fail(oldPath, "conversion failed (a malformed multi-package, or " + newPath +
                             " cannot be written)");
}

}  // namespace zeptool
