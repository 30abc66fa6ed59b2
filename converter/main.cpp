// ZEPConvert: converts an old-format script package (an LZMA-alone compressed text) into
// a new-format package file. Everything is reported on standard output; the exit status
// is 1 after a written conversion, a usage error or an input already in the new format,
// and 0 when the input cannot be opened, loaded or decoded, is a malformed
// multi-package, or the output cannot be written.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "7Decoder.h"
#include "ConvertPipeline.h"
#include "DecodeThread.h"
#include "IOUtil.h"
#include "OldFormat.h"
#include "Platform.h"
#include "XString.h"
#include "ZepFile.h"

namespace {

constexpr const char kBanner[] =
    "ZEPConvert 1.0 - converts old-format script packages to the new format\n";

// Program name as shown in the usage line: the last "\"-separated part of argv[0].
String ProgramName(const char* argv0) {
    String word = argv0;
    int parts = word.NumToken('\\');
    return parts > 1 ? word.GetToken(parts, '\\') : word;
}

int Run(int argc, char** argv) {
    fputs(kBanner, stdout);
    if (argc < 3) {
        printf("Syntax, %s <oldzepfile> <newzepfile>\n",
               ProgramName(argc > 0 ? argv[0] : "").c_str());
        return 1;
    }
    String inPath = argv[1];
    String outPath = argv[2];

    if (CBaseFile::CheckFile(inPath, nullptr) != 0) {
        puts("Zep file is already in the new format, unable to convert");
        return 1;
    }
    zep::FileHandle input = zep::FileHandle::Open(inPath, "rb");
    if (!input) {
        printf("Unable to open file: %s\n", inPath.c_str());
        return 0;
    }

    fputs("* Reading file into memory... ", stdout);
    long long fileSize = zep::BytesLeft(input.get());
    std::unique_ptr<unsigned char[]> raw;
    if (fileSize >= 0) raw = zep::ReadExact(input.get(), static_cast<size_t>(fileSize));
    if (!raw) {
        puts("\t(Error)");
        return 0;
    }

    fputs("\t(Done)\n* Uncompressing file...\n\t>", stdout);
    // Where the stream states its size, it is decoded on a thread of its own while the
    // walk and the compression of carried files follow it.
    const std::uint64_t rawSize = static_cast<std::uint64_t>(fileSize);
    if (std::unique_ptr<DecodeThread> decoding = DecodeThread::Start(raw, rawSize)) {
        input.Close();
        return ConvertArrivingText(decoding->Text(), decoding.get(), outPath, stdout);
    }
    std::uint64_t decodedLength = 0;
    std::unique_ptr<unsigned char[]> decoded(
        LZMADecode_C(raw.get(), rawSize, &decodedLength, nullptr));
    // The compressed input is no longer needed; dropping it now keeps the peak low.
    raw.reset();
    input.Close();
    if (!decoded) {
        puts("\t(Error)");
        return 0;
    }
    puts("< (Done)");

    std::int64_t length = decodedLength > static_cast<std::uint64_t>(INT64_MAX)
                              ? INT64_MAX
                              : static_cast<std::int64_t>(decodedLength);
    return ConvertDecodedText(reinterpret_cast<char*>(decoded.get()), length, outPath, stdout);
}

}  // namespace

int main(int argc, char** argv) {
    zep::platform::PrepareConsole();
    zep::platform::Utf8Arguments args(argc, argv);
    int status = Run(args.argc(), args.argv());
    fflush(stdout);
    return status;
}
