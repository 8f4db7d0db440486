// Internal to the HTTP client's files: libcurl's global set-up, done once by
// whichever of them needs curl first.
#pragma once

#include <curl/curl.h>

#include <csignal>
#include <mutex>

namespace zoq::net {

inline void curl_global_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Requests run with CURLOPT_NOSIGNAL on many threads, so curl does not
        // mask SIGPIPE for us; a peer that closes during a TLS write must give
        // an error, not end the process.
        std::signal(SIGPIPE, SIG_IGN);
    });
}

}  // namespace zoq::net
