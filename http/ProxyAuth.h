// Basic authentication with a proxy: whether its challenge offers the Basic scheme, and the
// credentials field that answers it.
#pragma once

#include <string>
#include <string_view>

// True when a "Proxy-Authenticate" field of the reply header `block` offers the Basic scheme
// (any case). Any thread.
bool OffersBasicAuth(std::string_view block);

// "Basic " and the base64 of "user:password": the value of a Proxy-Authorization field. The
// result carries the password: the caller sends it to the proxy and keeps it nowhere else.
std::string BasicCredentials(std::string_view user, std::string_view password);

// The base64 form of `data` (RFC 4648, with padding).
std::string Base64(std::string_view data);
