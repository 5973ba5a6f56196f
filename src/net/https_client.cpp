/*
 * Runs one HTTP GET or POST through a libcurl easy handle inside a multi handle that the exchange
 * drives itself instead of calling a blocking perform. start() checks and stores the request;
 * head() starts the first transfer, and drive() repeats curl_multi_perform, whose header and body
 * callbacks fill Impl, until the final head is complete. judge_head spots a redirect, and
 * follow_redirect rewrites method, body and credential headers, drops the transfer and starts one
 * for the next URL. body() must follow head() and reuses the loop until the transfer ends, all
 * within one deadline fixed at the first head() call.
 */
#include "net/https_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "config/test_peers.hpp"
#include "util/text.hpp"

namespace vantrel::https_client {

namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init is process-wide; call_once runs it a single time, whichever thread makes the
// first exchange.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The token characters of an HTTP header name: ASCII letters, digits and these fifteen symbols;
// any other byte, space and non-ASCII included, makes a name invalid.
bool token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Headers that belong to the connection or to the message framing: the client writes them.
constexpr std::string_view kClientHeaders[] = {"host", "content-length", "transfer-encoding", "connection",
                                               "keep-alive", "proxy-connection", "te", "trailer", "upgrade"};

// Compares case-insensitively, because request headers keep the caller's spelling, such as
// "User-Agent".
bool has_header(const Headers& headers, std::string_view lower_name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return text::to_lower_ascii(h.first) == lower_name; });
}

// Exact comparison, so only meant for response headers, whose names on_header has already
// lower-cased; the first match wins.
std::optional<std::string> header_value(const Headers& headers, std::string_view lower_name) {
    for (const auto& h : headers)
        if (h.first == lower_name) return h.second;
    return std::nullopt;
}

// Trailing CR and LF are dropped too, so a raw header line from libcurl can be passed as it comes.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// 304 and the other 3xx codes are not redirects here; they stay the final response.
bool redirect_status(uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Example: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// Example: 67108864 bytes gives "64 Mio", 1000 gives "1000 octets".
std::string size_text(size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " Mio";
    return std::to_string(bytes) + " octets";
}

// The content coding a response carries, when it is not the identity.
std::optional<std::string> content_coding(const Headers& headers) {
    // Each comma-separated coding of each Content-Encoding header is looked at, and the whole
    // header value is returned at the first coding other than identity. Example: "identity, gzip"
    // returns "identity, gzip", while "identity" or ", " returns nothing.
    for (const auto& [name, value] : headers) {
        if (name != "content-encoding") continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string token = text::to_lower_ascii(trim_ows(rest.substr(0, comma)));
            if (!token.empty() && token != "identity") return value;
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    return std::nullopt;
}

// SSL_CTX callback: adds every PEM certificate of the file named by Impl::extra_ca to the trust
// store of the TLS context libcurl is building, on top of its usual CA set.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* file) {
    BIO* bio = BIO_new_file(static_cast<const std::string*>(file)->c_str(), "r");
    if (!bio) return CURLE_SSL_CACERT_BADFILE;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    int added = 0;
    // Reading stops at the first block that does not parse, the end of the file included.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    // The failed read at the end leaves an entry on OpenSSL's error queue; clearing it keeps later
    // TLS calls on this thread from reporting it.
    ERR_clear_error();
    BIO_free(bio);
    // A file with no usable certificate fails the handshake as a bad CA file instead of going on
    // with the default store alone.
    return added ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

// Rules are checked in order: empty name, name bytes, value bytes, reserved names, so the first
// rule broken gives the reason. A value may hold tab and any byte from 0x20 up except DEL; CR and
// LF are refused, so a value cannot start another header line.
std::optional<std::string> header_refusal(std::string_view name, std::string_view value) {
    if (name.empty()) return std::string("nom d'en-tête vide");
    for (unsigned char c : name)
        if (!token_char(c)) return std::string("nom d'en-tête invalide");
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return text::fill("valeur d'en-tête invalide pour {}", {name});
    // Reserved names match whatever their case: "Content-Length" and "CONTENT-LENGTH" are both
    // refused.
    const std::string lower = text::to_lower_ascii(name);
    for (auto reserved : kClientHeaders)
        if (lower == reserved) return text::fill("en-tête réservé au client HTTP : {}", {name});
    return std::nullopt;
}

// The mutex keeps ~Impl from freeing the multi handle between the check and curl_multi_wakeup;
// once ~Impl has cleared multi_, a wake does nothing.
void Waker::wake() {
    std::lock_guard guard(mutex_);
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// All state of one exchange. The fields up to body_error last for the whole exchange; the fields
// after easy belong to the current URL's transfer and are reset by drop_transfer.
struct Exchange::Impl {
    Options options;
    std::string method;
    std::optional<std::string> body;
    Headers headers;                      // what is sent, in the caller's order
    // Only the first refused header is kept; the first head() call reports it before anything is
    // sent.
    std::optional<std::string> refusal;   // a header that may not be sent
    std::vector<http::Url> chain;         // every URL requested, the first at the head
    // Its address is handed to libcurl as the callback data of add_extra_ca, so the string must
    // not change while a transfer runs.
    std::optional<std::string> extra_ca;
    // Shared with the Interrupt, so another thread can break curl_multi_poll; the pointer may
    // outlive Impl.
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();
    // One multi handle for the whole exchange; each URL in the chain gets a new easy handle inside
    // it.
    CURLM* multi = nullptr;
    // Fixed at the first head() call, not in start(); every transfer's time-out and every wait is
    // cut from it.
    Clock::time_point deadline{};
    bool started = false;
    // Set when the final head has been returned; body() refuses to run before it.
    bool head_given = false;
    // Set by judge_head when the final response carries a content coding; body() returns it
    // without reading anything.
    std::optional<ClientError> body_error;

    // The transfer of the current URL.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* connect_to = nullptr;
    // libcurl writes its error text here; drop_transfer empties it for each new transfer.
    char errbuf[CURL_ERROR_SIZE] = {};
    uint16_t status = 0;
    Headers response_headers;
    // True after the blank line that closes a head other than 1xx; header lines arriving later are
    // trailers and are ignored.
    bool head_complete = false;
    // Set by judge_head for a redirect to follow: on_body then discards the body and advance
    // switches to the next URL.
    std::optional<http::Url> redirect_to;
    // Set by advance when curl_multi_info_read reports this easy handle finished, together with
    // libcurl's result in result.
    bool done = false;
    CURLcode result = CURLE_OK;
    std::string received;
    // Set when a piece would pass body_limit; on_body then answers 0, which makes libcurl end the
    // transfer with a write error.
    bool over_limit = false;
    uint64_t offered = 0;                          // body bytes that arrived, refused ones included
    // Installed by body() once the head is out; it is told each piece's length before the limit is
    // checked.
    std::function<void(size_t)> on_piece;

    // The URL of the current transfer; chain is never empty, because start() pushes the request
    // URL.
    const http::Url& url() const { return chain.back(); }

    // The waker's handle is cleared first, under its mutex, so a racing wake() cannot reach the
    // multi handle freed below; the easy handle leaves the multi before the multi is cleaned up.
    ~Impl() {
        {
            std::lock_guard guard(waker->mutex_);
            waker->multi_ = nullptr;
        }
        drop_transfer();
        if (multi) curl_multi_cleanup(multi);
    }

    // libcurl calls this once per raw header line of every response it reads, interim and redirect
    // responses included; answering length tells it the line was taken.
    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto& x = *static_cast<Impl*>(self);
        const size_t length = size * count;
        if (x.head_complete) return length;  // trailers
        std::string_view line(data, length);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // A status line starts a new head and drops the headers of an earlier interim response.
        // The status is up to three digits after the first space: "HTTP/1.1 302 Found" gives 302,
        // a line without digits gives 0.
        if (text::starts_with(line, "HTTP/")) {
            x.response_headers.clear();
            x.status = 0;
            const size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                uint32_t code = 0;
                size_t i = space + 1;
                for (int n = 0; n < 3 && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++n, ++i)
                    code = code * 10 + static_cast<uint32_t>(line[i] - '0');
                x.status = static_cast<uint16_t>(code);
            }
            return length;
        }
        if (line.empty()) {
            // After a 1xx head (such as 100 Continue) another head follows, so head_complete stays
            // false and the next status line resets the state.
            if (x.status >= 100 && x.status < 200) return length;  // an interim response
            x.head_complete = true;
            x.judge_head();
            return length;
        }
        // A line opening with space or tab continues the previous header and is joined with one
        // space; with no previous header it is dropped.
        if (line.front() == ' ' || line.front() == '\t') {
            if (!x.response_headers.empty()) {
                auto& value = x.response_headers.back().second;
                value += (value.empty() ? "" : " ") + std::string(trim_ows(line));
            }
            return length;
        }
        const size_t colon = line.find(':');
        // A line without a colon is skipped; it does not fail the exchange.
        if (colon == std::string_view::npos) return length;
        // Names are lower-cased and both sides trimmed, as Head promises; repeated names stay
        // separate entries in arrival order.
        x.response_headers.emplace_back(text::to_lower_ascii(trim_ows(line.substr(0, colon))),
                                        std::string(trim_ows(line.substr(colon + 1))));
        return length;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        auto& x = *static_cast<Impl*>(self);
        const size_t length = size * count;
        // A redirect's body is swallowed uncounted, so offered, on_piece and the limit never see
        // it.
        if (x.redirect_to) return length;  // the body of a redirect is not read
        x.offered += length;
        // on_piece hears of the piece before the limit check, so the caller also learns of bytes
        // that end up refused.
        if (x.on_piece) x.on_piece(length);
        // Example: with body_limit 10, 8 bytes kept and a 5-byte piece, 13 > 10, so none of the
        // piece is kept; libcurl stops with a write error, and classify reports too_large through
        // over_limit.
        if (x.received.size() + length > x.options.body_limit) {
            x.over_limit = true;
            return 0;
        }
        x.received.append(data, length);
        return length;
    }

    // The final head: a redirect to follow, or a content coding that the body must refuse.
    void judge_head() {
        // With Redirects::None a 3xx is the final head. A Location that does not parse against the
        // current URL also leaves the 3xx as the final response.
        if (options.redirects != Redirects::None && redirect_status(status)) {
            if (auto location = header_value(response_headers, "location")) {
                auto next = http::parse_url(*location, url());
                if (next) {
                    redirect_to = std::move(next).value();
                    return;
                }
            }
        }
        // Reached only when no redirect is followed. The error waits in body_error until body() is
        // called, so head() still succeeds.
        if (auto coding = content_coding(response_headers))
            body_error = ClientError{ErrorKind::Body,
                                     text::fill("réponse compressée ({}) refusée : le contenu n'est pas décodé", {*coding})};
    }

    // Frees the current URL's handles and resets the per-transfer state; multi, chain, method,
    // headers, body and body_error remain. curl_slist_free_all does nothing on a null list, so
    // this also runs before any transfer exists.
    void drop_transfer() {
        if (easy) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        curl_slist_free_all(header_list);
        header_list = nullptr;
        curl_slist_free_all(connect_to);
        connect_to = nullptr;
        status = 0;
        response_headers.clear();
        head_complete = false;
        redirect_to.reset();
        done = false;
        result = CURLE_OK;
        received.clear();
        over_limit = false;
        offered = 0;
        errbuf[0] = 0;
    }

    // Builds a fresh easy handle for url(), configures it and adds it to the multi; nothing is
    // sent until the next curl_multi_perform. An error comes back only when libcurl cannot create
    // or accept the handle.
    std::optional<ClientError> start_transfer() {
        easy = curl_easy_init();
        if (!easy) return ClientError{ErrorKind::Transport, "client HTTP indisponible"};
        // The time left until the shared deadline becomes this transfer's own time-out, at least 1
        // ms because 0 means none to libcurl. Example: 30 s in all with 12 s spent on a redirect
        // leaves 18000 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const http::Url& target = url();
        const std::string href = target.href_without_fragment();
        curl_easy_setopt(easy, CURLOPT_URL, href.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // The path is sent as written; libcurl does not merge "." or ".." segments.
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // libcurl never follows Location itself; judge_head and follow_redirect do it, so each hop
        // can be judged.
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        // With the CA cache off, the CA store, and with it the extra CA file, is loaded again for
        // each transfer.
        curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
        if (extra_ca) {
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &*extra_ca);
        }
        if (target.host) {
            // When test_peers gives an address for the host, the connection goes to that address,
            // while the URL and the TLS name keep the host. The empty port field in
            // "host::ip:port" matches any port.
            if (auto address = test_peers::address_for(*target.host)) {
                const std::string entry = *target.host + "::" + address->ip + ":" + std::to_string(address->port);
                connect_to = curl_slist_append(nullptr, entry.c_str());
                curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
            }
        }
        if (options.proxy) {
            // Every request through that proxy, whatever NO_PROXY says.
            curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy->c_str());
            curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        }
        if (method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            // Given with its size, so zero bytes inside the body are sent too; a POST without a
            // body sends an empty one. libcurl reads the data from Impl's string, which must stay
            // unchanged during the transfer.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body ? body->data() : "");
        } else {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        for (const auto& [name, value] : headers) {
            // "Name;" is libcurl's way to send a header with an empty value; "Name:" would remove
            // the header instead.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            header_list = curl_slist_append(header_list, line.c_str());
        }
        if (!has_header(headers, "user-agent") && options.user_agent)
            curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent->c_str());
        // libcurl's own defaults that the caller did not ask for: a form content type on
        // POST bodies and "Expect: 100-continue" on large ones.
        if (method == "POST" && !has_header(headers, "content-type"))
            header_list = curl_slist_append(header_list, "Content-Type:");
        if (!has_header(headers, "expect")) header_list = curl_slist_append(header_list, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
        if (curl_multi_add_handle(multi, easy) != CURLM_OK)
            return ClientError{ErrorKind::Transport, "client HTTP indisponible"};
        return std::nullopt;
    }

    // Runs once a redirect's head is in. Judges the hop, rewrites the request for it, then
    // replaces the current transfer with one for the new URL added at the end of the chain.
    std::optional<ClientError> follow_redirect() {
        // Read before drop_transfer, which clears both redirect_to and status.
        http::Url next = std::move(*redirect_to);
        const uint16_t was = status;
        if (options.redirects == Redirects::Policy) {
            auto verdict = options.policy ? options.policy(RedirectAttempt{next, chain})
                                          : Result<Unit>(Error{"redirection refusée"});
            if (!verdict) return ClientError{ErrorKind::Redirect, verdict.error()};
        } else {
            if (next.scheme != "http" && next.scheme != "https")
                return ClientError{ErrorKind::Redirect, "redirection vers une adresse qui n'est pas http(s)"};
            // The n-th redirect sees n URLs in the chain: the tenth is followed, the eleventh
            // fails.
            if (chain.size() > 10) return ClientError{ErrorKind::Redirect, "trop de redirections"};
        }
        // 303 turns any method but GET into GET; 301 and 302 turn only POST into GET; 307 and 308
        // keep both method and body. When the method is switched, the body and the Content-Type
        // header go too.
        if (was == 303 ? method != "GET" : ((was == 301 || was == 302) && method == "POST")) {
            method = "GET";
            body.reset();
            std::erase_if(headers, [](const auto& h) { return text::to_lower_ascii(h.first) == "content-type"; });
        }
        // Any change of host, port or scheme drops Authorization, Cookie and Proxy-Authorization,
        // so credentials do not reach another origin; going from https to http on the same host
        // drops them as well.
        if (next.host != url().host || next.effective_port() != url().effective_port() || next.scheme != url().scheme) {
            std::erase_if(headers, [](const auto& h) {
                const std::string n = text::to_lower_ascii(h.first);
                return n == "authorization" || n == "cookie" || n == "proxy-authorization";
            });
        }
        drop_transfer();
        chain.push_back(std::move(next));
        return start_transfer();
    }

    // One look at the transfer: lets libcurl work, notes the end, follows a redirect.
    // Answers an error of the exchange, or nothing.
    std::optional<ClientError> advance(bool& moved) {
        // curl_multi_perform does the I/O that is ready without blocking, and the callbacks run
        // inside it; only the end of this exchange's easy handle counts among the finished
        // transfers read after it.
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            return ClientError{ErrorKind::Transport, "client HTTP en échec"};
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                done = true;
                result = msg->data.result;
            }
        }
        moved = false;
        // A redirect is followed as soon as its head is complete, without waiting for its body to
        // end; moved tells drive to go round again without waiting.
        if (redirect_to && (head_complete || done)) {
            moved = true;
            return follow_redirect();
        }
        return std::nullopt;
    }

    // Lets the transfer run until `settle` answers, a stop is asked for or the time is up.
    template <class T, class Settle>
    Outcome<T> drive(Interrupt* interrupt, Settle settle) {
        // Each turn hands the waker over and checks for a stop, advances the transfer, lets settle
        // decide, checks for a stop again, then waits at most a second or until woken.
        for (;;) {
            if (interrupt) {
                interrupt->keep_waker(waker);
                if (interrupt->stop_requested()) return Stopped{};
            }
            bool moved = false;
            if (auto e = advance(moved)) return *e;
            if (moved) continue;  // a redirect: the next transfer starts at once
            if (auto out = settle()) return std::move(*out);
            if (interrupt && interrupt->stop_requested()) return Stopped{};
            if (auto e = wait_a_little()) return *e;
        }
    }

    // Example: a limit of 64 Mio gives "réponse trop volumineuse (plus de 64 Mio)".
    ClientError too_large() const {
        return {ErrorKind::Body, text::fill("réponse trop volumineuse (plus de {})", {size_text(options.body_limit)})};
    }

    // curl_multi_poll returns when a socket is ready, when the waker calls curl_multi_wakeup, or
    // when the wait runs out. The wait is capped at 1 s and at the time left, so the deadline is
    // checked at least once a second.
    std::optional<ClientError> wait_a_little() {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return timeout();
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<int64_t>(left.count(), 1000)), nullptr);
        return std::nullopt;
    }

    ClientError timeout() const {
        // Reports the whole exchange's budget, not the time left to the last transfer.
        return ClientError{ErrorKind::Timeout, text::fill("délai de {} dépassé", {duration_text(options.total_timeout)})};
    }

    // Turns a libcurl result into the caller's error. Time-out, redirect and connection codes are
    // classed the same either side of the head; any other code while reading the body becomes a
    // body error, and too_large when the limit cut it.
    ClientError classify(CURLcode code, bool in_body) const {
        // The host of the URL being fetched, so after redirects the message names the last host.
        const std::string host = url().host.value_or("");
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT: return timeout();
            case CURLE_TOO_MANY_REDIRECTS: return {ErrorKind::Redirect, "trop de redirections"};
            case CURLE_COULDNT_RESOLVE_HOST:
                return {ErrorKind::Connect, text::fill("nom d'hôte introuvable : {}", {host})};
            case CURLE_COULDNT_RESOLVE_PROXY: return {ErrorKind::Connect, "proxy introuvable"};
            case CURLE_COULDNT_CONNECT: return {ErrorKind::Connect, text::fill("connexion impossible à {}", {host})};
            case CURLE_PROXY: return {ErrorKind::Connect, "le proxy a refusé la connexion"};
            case CURLE_PEER_FAILED_VERIFICATION:
                return {ErrorKind::Connect, text::fill("certificat du serveur {} non reconnu", {host})};
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS:
            case CURLE_SSL_CRL_BADFILE:
            case CURLE_SSL_ENGINE_NOTFOUND:
            case CURLE_SSL_ENGINE_SETFAILED:
            case CURLE_SSL_ENGINE_INITFAILED:
            case CURLE_USE_SSL_FAILED:
                return {ErrorKind::Connect, text::fill("négociation TLS impossible avec {}", {host})};
            default: break;
        }
        if (in_body) {
            if (over_limit) return too_large();
            return {ErrorKind::Body, "lecture de la réponse interrompue"};
        }
        switch (code) {
            case CURLE_SEND_ERROR: return {ErrorKind::Transport, "envoi de la requête interrompu"};
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING: return {ErrorKind::Transport, "le serveur a fermé la connexion sans répondre"};
            case CURLE_WEIRD_SERVER_REPLY:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM: return {ErrorKind::Transport, "réponse du serveur illisible"};
            default:
                return {ErrorKind::Transport, text::fill("échange HTTP en échec (code {})", {std::to_string(code)})};
        }
    }
};

Exchange::Exchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Exchange::~Exchange() = default;

// Only builds state. A bad header is remembered rather than returned, so it fails the first head()
// before any byte is sent; an unsupported method fails here instead.
Result<std::unique_ptr<Exchange>> Exchange::start(Options options, Request request) {
    global_init();
    auto impl = std::make_unique<Impl>();
    impl->multi = curl_multi_init();
    if (!impl->multi) return err("client HTTP indisponible");
    // The waker gets the multi handle so wake() can reach it; ~Impl clears it again.
    impl->waker->multi_ = impl->multi;
    impl->options = std::move(options);
    impl->method = std::move(request.method);
    impl->body = std::move(request.body);
    impl->chain.push_back(std::move(request.url));
    impl->extra_ca = test_peers::extra_ca_file();
    if (impl->method != "GET" && impl->method != "POST") return err("méthode non prise en charge : " + impl->method);
    for (auto& [name, value] : request.headers) {
        if (auto why = header_refusal(name, value)) {
            // Later refused headers are skipped as well, but only the first reason is kept.
            if (!impl->refusal) impl->refusal = std::move(*why);
            continue;
        }
        // No content coding is asked for: the body reaches the caller as the server sent it.
        if (text::to_lower_ascii(name) == "accept-encoding") continue;
        impl->headers.emplace_back(std::move(name), std::move(value));
    }
    return std::unique_ptr<Exchange>(new Exchange(std::move(impl)));
}

// The first call fixes the deadline and starts the transfer. A later call, after a Stopped,
// resumes the same transfer, and a call after the head was given answers that head again.
Outcome<Head> Exchange::head(Interrupt* interrupt) {
    Impl& x = *impl_;
    if (!x.started) {
        x.started = true;
        x.deadline = Clock::now() + x.options.total_timeout;
        if (x.refusal) return ClientError{ErrorKind::Transport, *x.refusal};
        if (auto e = x.start_transfer()) return *e;
    }
    return x.drive<Head>(interrupt, [&x]() -> std::optional<Outcome<Head>> {
        // Only a complete head without a pending redirect is final.
        if (x.head_complete && !x.redirect_to) {
            x.head_given = true;
            return Head{x.status, x.response_headers, x.url()};
        }
        if (!x.done) return std::nullopt;
        // The transfer ended without error but never completed a head, so nothing usable came
        // back.
        if (x.result == CURLE_OK) return ClientError{ErrorKind::Transport, "réponse sans en-tête"};
        return x.classify(x.result, false);
    });
}

// on_piece is installed only once the head is out, and the bytes already counted are reported
// first in one call, so the caller's total matches offered. Called before head(), on_piece is
// ignored and body() fails.
Outcome<std::string> Exchange::body(Interrupt* interrupt, std::function<void(size_t)> on_piece) {
    Impl& x = *impl_;
    if (x.head_given && on_piece) {
        if (x.offered) on_piece(static_cast<size_t>(x.offered));
        x.on_piece = std::move(on_piece);
    }
    return body(interrupt);
}

Outcome<std::string> Exchange::body(Interrupt* interrupt) {
    Impl& x = *impl_;
    if (!x.head_given) return ClientError{ErrorKind::Transport, "corps demandé avant l'en-tête"};
    if (x.body_error) return *x.body_error;
    // A declared Content-Length above the limit fails at once, without reading. strtoull must use
    // up the whole value, otherwise the header is ignored: "12abc" is not checked, and the limit
    // is judged as the bytes arrive.
    if (auto length = header_value(x.response_headers, "content-length")) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(length->c_str(), &end, 10);
        if (end && !*end && n > x.options.body_limit) return x.too_large();
    }
    return x.drive<std::string>(interrupt, [&x]() -> std::optional<Outcome<std::string>> {
        if (!x.done) return std::nullopt;
        // Any failure, or the limit being reached, goes through classify with in_body set.
        if (x.result != CURLE_OK || x.over_limit) return x.classify(x.result, true);
        return std::move(x.received);
    });
}

}  // namespace vantrel::https_client
