// Fetching a timestamp over HTTP (RFC 3161, section 3.4), with libcurl.
//
// Posts a DER TimeStampReq to the authority's URL as
// application/timestamp-query and returns the body of a 200 answer, which
// the caller parses as a TimeStampResp. Only http and https are spoken,
// redirects are not followed, the answer is capped at 64 KiB, and the whole
// exchange at two minutes. An error text on failure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

[[nodiscard]] std::optional<std::string> fetchTimestampReply(const std::string& url,
                                                             std::span<const unsigned char> request,
                                                             std::vector<unsigned char>& reply);
