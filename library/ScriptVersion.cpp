// The script version a carried file declares (its <version> element), read from memory,
// from its file on disk or from PCK data, and the comparison of two entries by version
// and time.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Bytes.h"
#include "File.h"
#include "IOUtil.h"

namespace {

// Nested PCK layers deeper than this are not unpacked while looking for a version:
// each layer costs a full copy, and real scripts are packed once.
constexpr int kMaxPckNesting = 8;

int ScriptVersionFromData(const unsigned char* data, std::int64_t size, int depth) {
    if (!data || size <= 0) return 0;
    if (size > 2 && IsDataPCK(data, 3)) {
        if (depth >= kMaxPckNesting) return 0;
        zep::Bytes plain = zep::UnpackPck(data, static_cast<size_t>(size));
        if (!plain || plain.size() == 0 || plain.size() > static_cast<size_t>(INT64_MAX)) return 0;
        return ScriptVersionFromData(plain.data(), static_cast<std::int64_t>(plain.size()),
                                     depth + 1);
    }
    const std::int64_t n = size;
    std::int64_t pos = 0;
    while (pos < n) {
        while (pos < n && data[pos] == ' ') ++pos;
        if (pos < n && data[pos] == '<') {
            std::int64_t start = pos;
            while (pos < n && data[pos] != '>') ++pos;
            String tag(reinterpret_cast<const char*>(data + start),
                       static_cast<size_t>(pos - start));
            if (pos < n) ++pos;  // over the '>'
            if (tag == "<version") {
                std::int64_t vstart = pos;
                while (pos < n && data[pos] != '<') ++pos;
                String value(reinterpret_cast<const char*>(data + vstart),
                             static_cast<size_t>(pos - vstart));
                return value.ToInt();
            }
        }
        while (pos < n && data[pos] != '\n') ++pos;
        if (pos < n) ++pos;
    }
    return 0;
}

// The next line of the stream, with its '\n' when it has one, into `line`; false at the end.
bool ReadLine(FILE* stream, std::string* line) {
    line->clear();
    for (int c; (c = getc(stream)) != EOF;) {
        line->push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line->empty();
}

// The version in a script file on disk: the first <version> line after the <script line.
int ScriptVersionFromStream(FILE* stream, int unchanged) {
    bool inScript = false;
    std::string raw;
    int version = unchanged;
    while (ReadLine(stream, &raw)) {
        String line(raw);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        size_t first = line.find_first_not_of(' ');
        line = first == std::string::npos ? String() : String(line.substr(first));
        const String tag = line.GetToken(1, '>');
        if (!inScript) {
            inScript = tag == "<script";
            continue;
        }
        if (tag == "<version") {
            size_t open = line.find('>');
            size_t close = open == std::string::npos ? open : line.find('<', open + 1);
            String value =
                open == std::string::npos
                    ? String()
                    : String(line.substr(open + 1, close == std::string::npos ? std::string::npos
                                                                              : close - open - 1));
            version = value.ToInt();
            break;
        }
    }
    return version;
}

}  // namespace

int ReadScriptVersionFromData(unsigned char* data, std::int64_t size) {
    return ScriptVersionFromData(data, size, 0);
}

int CFile::ReadScriptVersion() {
    if (m_iFileType != FILETYPE_SCRIPT && m_iFileType != FILETYPE_UNINSTALL) return 0;

    const String pointer = GetFilePointer();
    if (pointer.GetToken(pointer.NumToken('.'), '.').lower().compare("pck") == 0 && CheckPCK()) {
        std::uint64_t size = 0;
        std::unique_ptr<unsigned char[]> plain(UnPCKFile(&size));
        if (!plain || size == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) return m_iVersion;
        m_iVersion = ReadScriptVersionFromData(plain.get(), static_cast<std::int64_t>(size));
        return m_iVersion;
    }

    if (Block() && m_iDataCompression == COMPRESS_NONE) {
        m_iVersion = ReadScriptVersionFromData(Block(), m_lDataSize);
        return m_iVersion;
    }

    const String path = SourcePath();
    if (path.empty()) return m_iVersion;
    zep::FileHandle file = zep::FileHandle::Open(path, "rb+");
    if (!file) return m_iVersion;
    m_iVersion = ScriptVersionFromStream(file.get(), m_iVersion);
    return m_iVersion;
}

bool CFile::CompareNew(CFile* other) {
    if (!other) return true;
    if (m_iVersion == 0) ReadScriptVersion();
    if (m_iVersion != 0 && other->m_iVersion != 0 && other->m_iVersion < m_iVersion) return false;
    if (m_tTime != 0 && other->m_tTime != 0 &&
        static_cast<unsigned long long>(m_tTime) > static_cast<unsigned long long>(other->m_tTime))
        return false;
    return true;
}
