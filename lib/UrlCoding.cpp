#include "lib/UrlCoding.h"

#include <curl/curl.h>

#include <climits>
#include <memory>

namespace Quarvel {

std::string urlEncode(const std::string& text) {
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return std::string();
    // libcurl leaves exactly letters, digits and "-._~" as they are and writes
    // upper-case digits; the handle is optional since libcurl 7.82.
    const std::unique_ptr<char, decltype(&curl_free)> encoded(
        curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
    return encoded ? std::string(encoded.get()) : std::string();
}

} // namespace Quarvel
