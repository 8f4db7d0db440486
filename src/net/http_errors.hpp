// Internal to the HTTP client: the errors it reports, classified from curl's
// result codes and worded by kind (http_errors.cpp).
#pragma once

#include <curl/curl.h>

#include <string>

#include "net/http_client.hpp"

namespace zoq::net {

HttpError make_error(ErrorKind kind, std::string message, std::string cause = {}, bool in_body = false);

// The words of an error of this kind, before the response head or while
// the body is read.
std::string words_for(ErrorKind kind, bool in_body);

// A detail text from curl, made safe to show: without the URL and its
// credentials, on one line.
std::string scrub(std::string text, const std::string& url);

// The error of a failed transfer: its kind from curl's code, its words, and
// curl's detail (errbuf when set) scrubbed of `url`.
HttpError classify(CURLcode rc, const char* errbuf, bool in_body, const std::string& url);

}  // namespace zoq::net
