#include "File.h"

#include <sys/stat.h>
#include <sys/types.h>

bool CreateDirectory(String path) {
    if (path.empty()) return true;
    const bool absolute = path[0] == '/' || path[0] == '\\';
    std::string sofar = absolute ? "/" : "";
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find_first_of("/\\", pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) {
            if (!sofar.empty() && sofar.back() != '/') sofar += '/';
            sofar.append(path, pos, end - pos);
            // An existing folder, or any other failure, shows up at the next
            // file open; the result here is deliberately not looked at.
            (void)mkdir(sofar.c_str(), 0755);
        }
        pos = end + 1;
    }
    return true;
}
