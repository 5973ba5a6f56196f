/*
 * Exercises the asset protocol handler and the asset bridge with requests shaped the way a page
 * sends them. The `get` helper turns a filesystem path into a protocol URL, optionally adds a
 * Range header, and hands the request to the handler, so each test checks only the status, body
 * and headers. The scope test lays out files under a temporary app data folder. It expects 200
 * inside the served folders, 403 for everything else, including `..` escapes and links leading
 * out, and 404 only for a missing file inside a served folder. The bridge test's steps must run in
 * order, because a throwing handler leaves a shared lock poisoned for the calls after it.
 */
#include "asset_protocol/asset_protocol.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "ota/asset_bridge.hpp"
#include "ota/state.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {
// Builds the URL with url_for rather than by hand, so paths holding accents or spaces reach the
// handler in the form it expects.
http::Response get(const fs::path& path, std::optional<std::string> range = std::nullopt) {
    http::Request r;
    r.uri = asset_protocol::url_for(path.string());
    // The header is added only when a range is given, so calls without one exercise the whole-file
    // answer.
    if (range) r.headers.emplace_back("Range", *range);
    return asset_protocol::handle(r);
}
}  // namespace

TEST(AssetProtocol, ServesOnlyTheFourScopes) {
    test_support::TempHome home;
    const fs::path data = home.app_data();
    // The name holds an accented letter and a space, so a 200 here shows such names survive the
    // trip into a URL and back to a path.
    const fs::path photo = data / "spaces/x/student_photos/élève 1.jpg";
    test_support::write_file(photo, "0123456789");
    test_support::write_file(data / "attachments/piece.pdf", "%PDF");
    test_support::write_file(data / "spaces/x/attachments/a/b/c.png", "png");
    test_support::write_file(data / "spaces.json", "{}");
    test_support::write_file(data / "spaces/x/vantrel.db", "db");

    auto ok = get(photo);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "0123456789");
    EXPECT_EQ(ok.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(get(data / "attachments/piece.pdf").status, 200);
    EXPECT_EQ(get(data / "spaces/x/attachments/a/b/c.png").status, 200);

    // These files exist under the data folder but outside the served folders, and the answer is
    // 403, not 404.
    EXPECT_EQ(get(data / "spaces.json").status, 403);
    EXPECT_EQ(get(data / "spaces/x/vantrel.db").status, 403);
    // The textual prefix lies inside a served folder, yet the result is 403, so the decision rests
    // on where the path resolves, not on how it begins.
    EXPECT_EQ(get(data / "spaces/x/student_photos/../vantrel.db").status, 403);
    EXPECT_EQ(get(data / "spaces/x/student_photos/../../../spaces.json").status, 403);
    EXPECT_EQ(get("/etc/passwd").status, 403);
    // Only a missing path inside a served folder gets 404; a path outside them gets 403 whether or
    // not it exists.
    EXPECT_EQ(get(data / "spaces/x/student_photos/absent.jpg").status, 404);

    // A link inside the scope that leads out of it is judged by its target.
    fs::create_symlink(data / "spaces.json", data / "spaces/x/student_photos/lien.jpg");
    EXPECT_EQ(get(data / "spaces/x/student_photos/lien.jpg").status, 403);
}

TEST(AssetProtocol, ByteRanges) {
    test_support::TempHome home;
    const fs::path photo = home.app_data() / "student_photos/p.png";
    test_support::write_file(photo, "0123456789");
    struct Case {
        std::string range;
        int status;
        std::string body, content_range;
    } cases[] = {
        {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"octets=1-2", 200, "0123456789", ""},  // not a byte range: the whole file
    };
    for (const auto& c : cases) {
        auto r = get(photo, c.range);
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
        // value_or("") lets cases whose answer carries no Content-Range header compare against the
        // empty expected string.
        EXPECT_EQ(r.header("Content-Range").value_or(""), c.content_range) << c.range;
    }
}

TEST(AssetBridge, AThrowingHandlerAnswers500AndPoisonsLaterRequests) {
    http::Request request{"GET", "vantrel://localhost/index.html", {}, {}};
    auto ok = asset_bridge::serve(request);
    EXPECT_EQ(ok.status, 200);

    // The second argument replaces the default handler for this call only; its exception must come
    // back as a response instead of leaving serve.
    auto failed = asset_bridge::serve(request, [](const http::Request&) -> http::Response {
        throw std::runtime_error("lecture du bundle impossible");
    });
    EXPECT_EQ(failed.status, 500);
    // No headers and exactly the 17-byte generic text: the exception's own message does not appear
    // in the response.
    EXPECT_TRUE(failed.headers.empty());
    EXPECT_EQ(failed.body, "Asset unavailable");
    EXPECT_EQ(failed.body.size(), 17u);

    // The bundle-state lock stays poisoned: every later request fails the same way.
    EXPECT_TRUE(ota::STATE_OPERATION_LOCK.poisoned());
    // The default handler is used again here and still yields 500, so the poisoned lock, not the
    // handler, decides the outcome. The lock lives at namespace scope, so any later code in the
    // same process sees it poisoned.
    auto later = asset_bridge::serve(request);
    EXPECT_EQ(later.status, 500);
    EXPECT_EQ(later.body, "Asset unavailable");
}
