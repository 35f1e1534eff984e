#pragma once

// The one table that turns libcurl results into the URL-loading error codes
// the messages are written for. CURL* handles travel as void* so that no
// header needs curl.h.
namespace kesto::curl {

// The URL-loading error code (UrlError) for a libcurl result, with the
// socket error and the TLS verification result that refine it. Every libcurl
// result maps here; 0 only for success.
int errorCodeFor(int curlCode, long osErrno, long sslVerifyResult);
// The same, reading the refinements from the finished handle.
int errorCodeOf(void* easy, int curlCode);

}  // namespace kesto::curl
