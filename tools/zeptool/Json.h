// JSON output of zeptool. Texts from packages are bytes in whatever encoding their
// author used; bytes that are not UTF-8 are replaced rather than refused.
#ifndef ZEPTOOL_JSON_H
#define ZEPTOOL_JSON_H

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace zeptool {

inline void PrintJson(const nlohmann::ordered_json& value) {
    std::string text = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    fputs(text.c_str(), stdout);
    fputc('\n', stdout);
}

}  // namespace zeptool

#endif
