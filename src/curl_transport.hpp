#pragma once

#include <curl/curl.h>

#include <memory>

#include "http_client.hpp"

namespace corvath {

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// Sets on an easy handle what every connection of the tool shares: https only, peer and host
// verification against the configured trust store, proxies and NO_PROXY from the environment,
// the connect time limit and the user agent.
void applyTransportOptions(CURL* handle, const HttpSettings& settings);

}  // namespace corvath
