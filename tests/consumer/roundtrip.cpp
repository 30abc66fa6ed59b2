// An outside program on the installed libzep: writes a package with a name, an author, a
// version and one script given from memory, reads it back and checks every value and byte.
// Built twice: with <zep/...> includes, and with bare names (CONSUMER_BARE_INCLUDES).
#include <cstdio>
#include <cstring>
#include <string>

#ifdef CONSUMER_BARE_INCLUDES
#include "ZepFile.h"
#include "ZepVersion.h"
#else
#include <zep/ZepFile.h>
#include <zep/ZepVersion.h>
#endif

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "consumer: FAILED: %s\n", what);
        ++failures;
    }
}

// A script long enough for zlib to shrink, so the data really goes through compression.
std::string MakeScript() {
    std::string script = "<?xml version=\"1.0\"?>\n<script name=\"consumer\">\n";
    for (int i = 0; i < 50; ++i) script += "  <!-- line " + std::to_string(i) + " -->\n";
    return script + "</script>\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PACKAGE\n", argv[0]);
        return 2;
    }
    const String path = argv[1];
    Check(std::strcmp(ZepLibraryVersion(), ZEP_VERSION_STRING) == 0,
          "the library's version is the headers' version");

    std::string script = MakeScript();
    {
        CZepFile package;
        package.SetName("Consumer Package");
        package.SetAuthor("Outside Project");
        package.SetVersion("2.1");
        CFile* file = new CFile;  // owned by the package once added
        file->SetName("consumer.xml");
        file->SetFileType(FILETYPE_SCRIPT);
        file->ReadFromData(script.data(), static_cast<std::int64_t>(script.size()));
        package.AddFile(file);
        Check(package.WriteFile(path, nullptr), "writing the package");
    }

    CZepFile back;
    Check(back.ReadFile(path, 0, nullptr), "reading the package back");
    Check(std::string(back.GetName()) == "Consumer Package", "name");
    Check(std::string(back.GetAuthor()) == "Outside Project", "author");
    Check(std::string(back.GetVersion()) == "2.1", "version");
    Check(back.GetFiles()->size() == 1, "one file");
    if (back.GetFiles()->size() == 1) {
        CFile* file = back.GetFiles()->Get(0);
        Check(std::string(file->GetName()) == "consumer.xml", "file name");
        Check(file->GetFileType() == FILETYPE_SCRIPT, "file type");
        Check(file->GetCompressionType() == COMPRESS_ZLIB, "data stored zlib-compressed");
        Check(file->UncompressData(nullptr), "uncompressing the data");
        Check(file->GetDataSize() == static_cast<std::int64_t>(script.size()) &&
                  std::memcmp(file->GetData(), script.data(), script.size()) == 0,
              "data bytes");
    }
    if (failures == 0) std::printf("consumer: package written and read back intact\n");
    return failures == 0 ? 0 : 1;
}
