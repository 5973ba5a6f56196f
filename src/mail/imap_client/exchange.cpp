/*
 * Sends one IMAP command built from a head, a quoted argument and an optional tail on the
 * session's connection, and returns the untagged answer bytes. The argument is validated and
 * quoted before anything is written, so a refused argument sends nothing. A separate helper splits
 * such answer bytes into lines.
 */
#include "mail/imap_client/exchange.hpp"

namespace vantrel::imap_client::exchange {

imap::ImapResult<std::string> run_with_argument(imap::Session& session, std::string_view head,
                                                std::string_view argument, std::string_view tail) {
    auto quoted = imap::client::validate_str(argument);
    if (!quoted) return imap::failure(std::move(quoted).error());
    imap::CommandLine line(head);
    line.add(std::move(quoted.value()));
    if (!tail.empty()) line.add(tail);
    if (auto sent = session.conn.run_command(line); !sent) return imap::failure(std::move(sent).error());
    std::string answer;
    if (auto read = session.conn.read_response_onto_mode(answer, false, false); !read)
        return imap::failure(std::move(read).error());
    return answer;
}

std::vector<std::string_view> lines(std::string_view answer) {
    std::vector<std::string_view> out;
    // An answer ending in LF gives no empty last line, because the loop stops once the view is
    // empty: "a\r\nb\n" yields "a" and "b".
    while (!answer.empty()) {
        const size_t lf = answer.find('\n');
        std::string_view line = answer.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (lf == std::string_view::npos) break;
        answer.remove_prefix(lf + 1);
    }
    return out;
}

}  // namespace vantrel::imap_client::exchange
