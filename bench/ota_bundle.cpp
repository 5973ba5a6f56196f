// The interface bundle's verification and unpacking (the updater's minisign reader, then the
// ZIP reader writing every file) against `minisign -V` followed by `unzip -q` on the same
// 30 MiB signed archive, in the same run. Prints the median of each and their ratio (target:
// at most 2).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ota/download.hpp"
#include "ota/verify.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_home.hpp"
#include "support/zip_builder.hpp"
#include "util/file_read.hpp"
#include "util/subprocess.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantrel;
using namespace vantrel::test_support;

namespace {

constexpr int kRounds = 5;
constexpr size_t kArchiveSize = 30u * 1024 * 1024;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Files shaped like a built interface: scripts and style sheets (words, compressible), and
// images and fonts (random bytes, stored as they are), as many as make a 30 MiB archive (the
// share of a script in the archive is measured on one first).
std::string bundle_archive() {
    // A fixed seed gives the same archive contents on every run, so medians from separate runs
    // compare the same work.
    std::mt19937 random(20260105);
    const std::vector<std::string> words = {"function", "const ", "return ", "export ", "import {", "}", "école",
                                            "élève", "classe", "=>", "await ", "document", "null", ";\n", "  "};
    // Each script is a random sequence of the listed words, at least 160 KiB long, so it
    // compresses well.
    auto script = [&] {
        std::string text;
        while (text.size() < 160 * 1024) text += words[random() % words.size()];
        return text;
    };
    // 96 KiB of random bytes, which compression cannot shrink.
    auto image = [&] {
        std::string bytes(96 * 1024, '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        return bytes;
    };
    // The compressed size of one script is measured on a one-entry archive, so it includes that
    // entry's headers.
    const size_t script_share = make_zip({{"a.js", script()}}).size();
    const size_t per_group = 2 * script_share + 96 * 1024;  // two scripts and one image
    std::vector<ZipEntry> entries = bundle_entries("9.9.9");
    // Groups are added until the estimate reaches 30 MiB, and the real archive is built only from
    // then on; if `script_share` were 50 KiB, `per_group` is 196 KiB and the first build happens
    // after 157 groups (30,720 / 196 ≈ 156.7), then after every further group until the real size
    // is big enough.
    for (size_t group = 0;; ++group) {
        entries.push_back({"assets/js/chunk-" + std::to_string(group) + "a.js", script()});
        entries.push_back({"assets/js/chunk-" + std::to_string(group) + "b.js", script()});
        entries.push_back({"assets/img/" + std::to_string(group) + ".webp", image(), true});
        if ((group + 1) * per_group >= kArchiveSize) {
            std::string archive = make_zip(entries);
            if (archive.size() >= kArchiveSize) return archive;
        }
    }
}

}  // namespace

int main() {
    const fs::path work = fs::temp_directory_path() / ("vantrel-bench-ota-" + std::to_string(getpid()));
    fs::create_directories(work);
    // Stays 1 unless the measure completes and the ratio is met, so an exception also yields
    // failure.
    int status = 1;
    {
        // The inner scope destroys the key and every path user before the working directory is
        // removed.
        MinisignKey key(work / "keys");
        const fs::path archive_file = work / "bundle.zip";
        write_file(archive_file, bundle_archive());
        const std::string signature = key.signature_base64(archive_file);
        const fs::path sig_file = work / "bundle.zip.minisig";
        write_file(sig_file, key.signature_text(archive_file));
        const std::string pubkey = key.pubkey_base64();
        const fs::path ours_dir = work / "ours", theirs_dir = work / "theirs";

        // Reads the whole archive into memory, verifies it against the Base64 signature and key,
        // then extracts it; each step throws on failure, and the catch below reports it.
        auto ours_once = [&] {
            fs::remove_all(ours_dir);
            fs::create_directories(ours_dir);
            std::error_code ec;
            const auto bytes = file_read::whole(archive_file, ec);
            if (!bytes) throw std::runtime_error("lecture de l'archive : " + ec.message());
            if (auto v = ota::verify::verify(*bytes, signature, pubkey); !v) throw std::runtime_error(v.error());
            if (auto x = ota::download::extract_into(*bytes, ours_dir); !x) throw std::runtime_error(x.error());
        };
        // Verifies with the public key file and the detached `.minisig`, then unzips with `-o`
        // into a directory emptied first, so both sides write every file each round.
        auto theirs_once = [&] {
            fs::remove_all(theirs_dir);
            fs::create_directories(theirs_dir);
            auto v = subprocess::run("minisign", {"-V", "-q", "-p", key.pub().string(), "-m", archive_file.string(), "-x",
                                                  sig_file.string()},
                                     std::chrono::seconds(120));
            if (!v.succeeded()) throw std::runtime_error("minisign -V : " + v.err + v.out);
            auto x = subprocess::run("unzip", {"-q", "-o", archive_file.string(), "-d", theirs_dir.string()},
                                     std::chrono::seconds(120));
            if (!x.succeeded()) throw std::runtime_error("unzip -q : " + x.err + x.out);
        };
        try {
            // One untimed run of each warms caches, so the first timed rounds do not pay for cold
            // file reads.
            ours_once();
            theirs_once();
            std::vector<double> ours_ms, theirs_ms;
            // The two sides alternate within each round, so any slowdown of the machine falls on
            // both.
            for (int i = 0; i < kRounds; ++i) {
                auto start = Clock::now();
                ours_once();
                ours_ms.push_back(ms_since(start));
                start = Clock::now();
                theirs_once();
                theirs_ms.push_back(ms_since(start));
            }
            const double ours = median(ours_ms), theirs = median(theirs_ms);
            const double ratio = ours / theirs;
            size_t files = 0;
            // Counts the regular files of the last extraction for the report line.
            for (const auto& e : fs::recursive_directory_iterator(ours_dir)) files += e.is_regular_file();
            std::printf("bundle d'interface de %.1f Mio (%zu fichiers), vérification et dépaquetage : %.1f ms ; "
                        "minisign -V + unzip -q : %.1f ms ; rapport %.2f (objectif ≤ 2) %s\n",
                        static_cast<double>(fs::file_size(archive_file)) / (1024 * 1024), files, ours, theirs, ratio,
                        ratio <= 2.0 ? "tenu" : "DÉPASSÉ");
            status = ratio <= 2.0 ? 0 : 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "mesure du bundle en échec : %s\n", e.what());
        }
    }
    // Runs after the try block, so the directory is removed whether the measure succeeded or
    // threw.
    fs::remove_all(work);
    return status;
}
