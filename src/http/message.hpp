// A request of one of the application's URI schemes and the response given to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string uri;  // full URI, e.g. "vantrel://localhost/index.html"
    Headers headers;
    std::string body;

    // The value of the first header of that name (names compared without case).
    std::optional<std::string> header(std::string_view name) const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

// The path part of a URI ("/a/b" of "scheme://host/a/b?q#f"), still percent-encoded.
std::string uri_path(std::string_view uri);

}  // namespace vantrel::http
