// zep::Bytes: bytes handed from one part of the library to another, with the buffer
// itself when the receiver owns it. Some results are sometimes a new buffer and sometimes
// the block an object already holds (an entry that is plain already); the type says which,
// so no caller has to compare pointers to know what to release.
#ifndef ZEP_LIBRARY_BYTES_H
#define ZEP_LIBRARY_BYTES_H

#include <cstddef>
#include <memory>
#include <utility>

class CFile;

namespace zep {

class Bytes {
  public:
    // No bytes: the result of a failure.
    Bytes() = default;
    // Bytes that stay their owner's and are valid only while the owner keeps them.
    static Bytes Borrow(unsigned char* data, size_t size) { return Bytes(data, size, nullptr); }
    // A buffer the receiver owns.
    static Bytes Own(std::unique_ptr<unsigned char[]> data, size_t size) {
        unsigned char* raw = data.get();
        return Bytes(raw, size, std::move(data));
    }

    explicit operator bool() const { return m_data != nullptr; }
    unsigned char* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool owned() const { return m_owned != nullptr; }
    // The owned buffer, leaving these bytes borrowed from the caller; null when borrowed.
    std::unique_ptr<unsigned char[]> TakeOwned() { return std::move(m_owned); }

    // For the raw-pointer API: an owned buffer becomes the caller's (delete[]), borrowed
    // bytes stay their owner's.
    unsigned char* Release() {
        (void)m_owned.release();
        unsigned char* data = m_data;
        m_data = nullptr;
        m_size = 0;
        return data;
    }

  private:
    Bytes(unsigned char* data, size_t size, std::unique_ptr<unsigned char[]> owned)
        : m_data(data), m_size(size), m_owned(std::move(owned)) {}

    unsigned char* m_data = nullptr;
    size_t m_size = 0;
    std::unique_ptr<unsigned char[]> m_owned;
};

// PCK data unpacked from a copy, so the caller's bytes stay scrambled; an owned buffer, or
// nothing when the data is not a PCK member that inflates. Defined with the PCK codec.
Bytes UnpackPck(const unsigned char* data, size_t size);

// The entry's data in plain form without changing the entry: its own block when it is
// stored plain (borrowed), else a new buffer (owned). Nothing when there is no data, it is
// marked as compressed to a file, or it does not decode. Defined with CFile.
Bytes UncompressedBytes(const CFile& file);

}  // namespace zep

#endif  // ZEP_LIBRARY_BYTES_H
