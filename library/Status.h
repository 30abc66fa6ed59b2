// Status: the outcome of an internal read, write or layout step. A code tells the kind of
// failure and a message names what and where ("files section, line 12: data size 4096 is
// more than the 1200 bytes left"). The public methods turn it into their bool or numeric
// codes and keep the message for GetLastErrorMessage().
#ifndef ZEP_LIBRARY_STATUS_H
#define ZEP_LIBRARY_STATUS_H

#include <string>
#include <string_view>
#include <utility>

namespace zep {

class Status {
  public:
    enum class Code {
        kOk,
        kNotFound,         // a file, entry or name that is not there
        kCorruption,       // bytes that do not follow the layout
        kIOError,          // the system refused a read, write, rename or folder
        kInvalidArgument,  // a request that cannot be done as asked (e.g. an unsafe name)
        kNotSupported,     // a layout version or compression this library does not read
        // A link or place the caller did not allow: a folder link that leads outside the
        // chosen folder, a file that is a link where none may be followed.
        kRefused,
    };

    Status() = default;
    static Status OK() { return Status(); }
    static Status NotFound(std::string message) { return {Code::kNotFound, std::move(message)}; }
    static Status Corruption(std::string message) {
        return {Code::kCorruption, std::move(message)};
    }
    static Status IOError(std::string message) { return {Code::kIOError, std::move(message)}; }
    static Status InvalidArgument(std::string message) {
        return {Code::kInvalidArgument, std::move(message)};
    }
    static Status NotSupported(std::string message) {
        return {Code::kNotSupported, std::move(message)};
    }
    static Status Refused(std::string message) { return {Code::kRefused, std::move(message)}; }

    bool ok() const { return m_code == Code::kOk; }
    Code code() const { return m_code; }
    // Empty for success.
    const std::string& message() const { return m_message; }

    // The same failure with the place it happened in front: "values section: " + message.
    // Success stays success.
    Status In(std::string_view where) const {
        if (ok()) return *this;
        return {m_code, std::string(where) + ": " + m_message};
    }

  private:
    Status(Code code, std::string message) : m_code(code), m_message(std::move(message)) {}

    Code m_code = Code::kOk;
    std::string m_message;
};

}  // namespace zep

#endif  // ZEP_LIBRARY_STATUS_H
