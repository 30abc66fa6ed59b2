// CFileIO: a small helper for one file on disk named by a path.
#ifndef ZEP_FILE_IO_H
#define ZEP_FILE_IO_H

#include <cstdint>

#include "XString.h"

// Appending and cutting move data through one working buffer of this size,
// never the whole file at once.
constexpr std::uint64_t kFileIOPieceSize = 500000;

// Remembers a path, its last part and the file's size as last measured, and
// offers whole-file reads and writes, appends, cutting a range out of the file
// and extension handling. Every operation opens and closes the file within the
// call and reports failure through its result; a failed write, flush or close
// is always a failure. Files are always opened in binary mode; `Binary` is kept
// for callers that ask for it.
class CFileIO {
  public:
    CFileIO() = default;
    explicit CFileIO(String filename);
    ~CFileIO() = default;

    // Sets Path ("\\" turned into "/"), FileName and Binary, and measures the
    // file (FileSize 0 if it does not open). Always true.
    bool Open(String filename, bool binary = true);
    // Whether Path can be opened for reading.
    bool Exists() const;
    // Measures FileSize (0 when the file does not open) and returns it.
    std::int64_t ReadFileSize();

    // The whole file (FileSize bytes, measured first if FileSize is 0) in a new
    // buffer the caller releases with delete[]; *size receives its length.
    // Null with *size 0 for an empty path, an empty or missing file, or a
    // file that no longer holds FileSize bytes.
    unsigned char* ReadToData(std::uint64_t* size);
    // Replaces the file's contents with data[0, size) and measures FileSize.
    bool WriteData(const char* data, std::uint64_t size);
    // WriteData of the text's bytes (no terminator).
    bool WriteString(String data);
    // Adds data[0, size) at the end of the file; on failure the file is cut
    // back to its former length. FileSize is left as it was.
    bool AppendData(const char* data, std::uint64_t size);
    // Adds the whole contents of the file at `filename` at the end of this
    // file; on failure the file is cut back. FileSize is left as it was.
    bool AppendFile(String filename);
    // Cuts out [start, start + length), moving the rest of the file down.
    // False when the range passes the end of the file. FileSize is left as it
    // was.
    bool TruncateFile(std::uint64_t start, std::uint64_t length);

    // Path up to its last ".", then "." and `ext` (nothing on disk changes);
    // "." + ext when Path has no "."; empty for an empty Path.
    String ChangeFileExtension(String ext) const;
    // The text after Path's last "." (all of Path when it has none).
    String GetFileExtension() const;

    String GetPath() const { return Path; }
    String GetFileName() const { return FileName; }
    bool GetBinary() const { return Binary; }
    std::int64_t GetFileSize() const { return FileSize; }

  private:
    String Path;
    String FileName;
    bool Binary = true;
    std::int64_t FileSize = 0;
};

#endif  // ZEP_FILE_IO_H
