// Build-time generator of the embedded interface bundle.
//
//   embed_assets DIST_DIR OUT_DIR
//
// Reads every file under DIST_DIR (the interface's build output, hidden folders included) and
// writes into OUT_DIR:
//   embedded_assets_blob.bin    the brotli-compressed contents, identical contents stored once
//   embedded_assets_blob.S      the blob assembled into the program (.incbin)
//   embedded_assets_table.cpp   the table: key → (offset, length), the script hashes of the
//                               bundle and the hashes of each page's inline scripts
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("lecture impossible : " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("écriture impossible : " + p.string());
}

std::string sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), len);
}

std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += {t[(v >> 18) & 63], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i < in.size()) {
        unsigned v = b(i) << 16;
        if (i + 1 < in.size()) v |= b(i + 1) << 8;
        out += {t[(v >> 18) & 63], t[(v >> 12) & 63], i + 1 < in.size() ? t[(v >> 6) & 63] : '=', '='};
    }
    return out;
}

std::string csp_hash(const std::string& data) { return "'sha256-" + base64(sha256(data)) + "'"; }

std::string compress(const std::string& data) {
    size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
    if (out_size == 0) out_size = data.size() + 1024;
    std::string out(out_size, '\0');
    if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("compression brotli impossible");
    out.resize(out_size);
    return out;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The texts of the page's inline scripts (script elements without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    const std::string l = lower(html);
    size_t pos = 0;
    while ((pos = l.find("<script", pos)) != std::string::npos) {
        size_t tag_end = l.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string attrs = l.substr(pos + 7, tag_end - pos - 7);
        bool has_src = false;
        for (size_t a = attrs.find("src"); a != std::string::npos; a = attrs.find("src", a + 3)) {
            bool starts = a == 0 || std::isspace(static_cast<unsigned char>(attrs[a - 1]));
            size_t after = a + 3;
            while (after < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[after]))) ++after;
            if (starts && after < attrs.size() && attrs[after] == '=') has_src = true;
        }
        size_t close = l.find("</script", tag_end);
        if (close == std::string::npos) break;
        if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close + 8;
    }
    return out;
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F || c == '?') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage : embed_assets DIST_DIR OUT_DIR\n";
        return 2;
    }
    try {
        const fs::path dist = argv[1], out = argv[2];
        fs::create_directories(out);

        std::vector<std::pair<std::string, fs::path>> files;
        for (const auto& e : fs::recursive_directory_iterator(dist))
            if (e.is_regular_file()) files.emplace_back("/" + fs::relative(e.path(), dist).generic_string(), e.path());
        std::sort(files.begin(), files.end());
        if (files.empty()) throw std::runtime_error("aucun fichier dans " + dist.string());

        std::string blob;
        std::map<std::string, std::pair<size_t, size_t>> by_digest;  // content digest → blob slice
        std::vector<std::tuple<std::string, size_t, size_t>> entries;
        std::vector<std::string> script_hashes;
        std::map<std::string, std::vector<std::string>> page_hashes;
        size_t raw_total = 0;

        for (const auto& [key, path] : files) {
            const std::string data = read_file(path);
            raw_total += data.size();
            const std::string digest = sha256(data);
            auto it = by_digest.find(digest);
            if (it == by_digest.end()) {
                std::string packed = compress(data);
                it = by_digest.emplace(digest, std::make_pair(blob.size(), packed.size())).first;
                blob += packed;
            }
            entries.emplace_back(key, it->second.first, it->second.second);
            if (key.ends_with(".js") || key.ends_with(".mjs")) script_hashes.push_back(csp_hash(data));
            if (key.ends_with(".html"))
                for (const auto& script : inline_scripts(data)) page_hashes[key].push_back(csp_hash(script));
        }

        write_file(out / "embedded_assets_blob.bin", blob);
        const std::string blob_path = fs::absolute(out / "embedded_assets_blob.bin").string();
        write_file(out / "embedded_assets_blob.S",
                   "    .section .rodata\n    .balign 16\n    .global vantrel_embedded_blob\n"
                   "vantrel_embedded_blob:\n    .incbin " + c_string(blob_path) +
                       "\n    .byte 0\n    .section .note.GNU-stack,\"\",@progbits\n");

        std::ostringstream cpp;
        cpp << "// Generated by tools/embed_assets from the interface's build output. Do not edit.\n"
            << "#include \"embedded/embedded_assets.hpp\"\n\n"
            << "extern \"C\" const unsigned char vantrel_embedded_blob[];\n\nnamespace {\n"
            << "using vantrel::embedded::RawEntry;\nusing vantrel::embedded::RawPageHashes;\n\n"
            << "const RawEntry entries[] = {\n";
        for (const auto& [key, off, len] : entries) cpp << "    {" << c_string(key) << ", " << off << "u, " << len << "u},\n";
        cpp << "};\n\n";
        cpp << "const char* const script_hashes[] = {\n";
        for (const auto& h : script_hashes) cpp << "    " << c_string(h) << ",\n";
        cpp << "    nullptr,\n};\n\n";
        size_t n = 0;
        for (const auto& [page, hashes] : page_hashes) {
            cpp << "const char* const page_" << n++ << "[] = {\n";
            for (const auto& h : hashes) cpp << "    " << c_string(h) << ",\n";
            cpp << "};\n";
        }
        cpp << "\nconst RawPageHashes pages[] = {\n";
        n = 0;
        for (const auto& [page, hashes] : page_hashes)
            cpp << "    {" << c_string(page) << ", page_" << n++ << ", " << hashes.size() << "u},\n";
        cpp << "    {nullptr, nullptr, 0u},\n};\n}  // namespace\n\n"
            << "extern \"C\" const vantrel::embedded::RawTable vantrel_embedded_table = {\n"
            << "    entries, " << entries.size() << "u, vantrel_embedded_blob,\n"
            << "    script_hashes, " << script_hashes.size() << "u,\n"
            << "    pages, " << page_hashes.size() << "u,\n};\n";
        write_file(out / "embedded_assets_table.cpp", cpp.str());

        std::cout << "embed_assets : " << entries.size() << " fichiers, " << raw_total << " octets → " << blob.size()
                  << " octets compressés, " << script_hashes.size() << " empreintes de scripts\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "embed_assets : " << e.what() << "\n";
        return 1;
    }
}
