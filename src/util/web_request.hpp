// The settings every outgoing web request of ours carries, on a libcurl
// easy handle: no signals (requests run on worker threads), a total time
// limit, TLS verification on, no redirects followed, http and https only.
#pragma once

#include <curl/curl.h>

#include <chrono>

namespace quorvel::web {

inline void limit_request(CURL* h, std::chrono::milliseconds total) {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // 0 would mean no limit at all.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count() > 0 ? total.count() : 1));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
}

}  // namespace quorvel::web
