/*
 * Wraps libzip to read a ZIP archive held in memory. open builds a read-only libzip archive over
 * the caller's buffer and hands its handle to Impl, which discards it on destruction. count, entry
 * and read all query that one handle by index. read copies an entry whole and checks it against
 * its declared size and CRC-32. enclosed_name does not touch the archive and only rewrites entry
 * names.
 */
#include "formats/zip_archive.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "util/text.hpp"

namespace vantrel::zip_archive {

// Owns the libzip handle; zip_discard closes it without writing anything back.
struct MemoryArchive::Impl {
    zip_t* archive = nullptr;
    ~Impl() {
        if (archive) zip_discard(archive);
    }
};

namespace {

// Takes the message, then releases the error's resources, so each error object is turned into text
// once.
std::string error_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

}  // namespace

MemoryArchive::MemoryArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MemoryArchive::~MemoryArchive() = default;

Result<std::unique_ptr<MemoryArchive>> MemoryArchive::open(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 flag tells libzip not to free the buffer, so the bytes stay owned by the caller.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) return err(error_text(&error));
    auto impl = std::make_unique<Impl>();
    impl->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!impl->archive) {
        // On a failed open the source still belongs to this code and is freed here; on success the
        // archive owns it.
        zip_source_free(source);
        return err(error_text(&error));
    }
    zip_error_fini(&error);
    return std::unique_ptr<MemoryArchive>(new MemoryArchive(std::move(impl)));
}

uint64_t MemoryArchive::count() const {
    // A negative count, libzip's failure value, is reported as zero entries.
    const zip_int64_t n = zip_get_num_entries(impl_->archive, 0);
    return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Result<Entry> MemoryArchive::entry(uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    // ZIP_FL_ENC_GUESS: a name that is not valid UTF-8 (and not flagged as such) is read as
    // code page 437.
    if (zip_stat_index(impl_->archive, index, ZIP_FL_ENC_GUESS, &st) != 0) return err(zip_strerror(impl_->archive));
    // Both fields are needed to build an Entry, so a stat without them is refused.
    if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) return err("entrée sans nom ou sans taille");
    return Entry{st.name, st.size};
}

Result<std::string> MemoryArchive::read(uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl_->archive, index, 0, &st) != 0) return err(zip_strerror(impl_->archive));
    if (!(st.valid & ZIP_STAT_SIZE)) return err("taille déclarée inconnue");
    zip_file_t* file = zip_fopen_index(impl_->archive, index, 0);
    if (!file) return err(zip_strerror(impl_->archive));
    // Closes the entry on every return below, errors included.
    struct Close {
        zip_file_t* f;
        ~Close() { zip_fclose(f); }
    } close{file};
    // The declared size is reserved, and filled step by step: a size that lies costs no more
    // than what the entry really holds.
    constexpr uint64_t kStep = 4u << 20;
    std::string content;
    content.reserve(st.size);
    uint64_t filled = 0;
    // Reads at most 4 MiB per step into a string grown to match. A declared 10 MiB entry takes at
    // least three reads, of 4, 4 and 2 MiB, and after each the string is shrunk to what was
    // actually read.
    while (filled < st.size) {
        const uint64_t want = std::min(kStep, st.size - filled);
        content.resize(filled + want);
        const zip_int64_t n = zip_fread(file, content.data() + filled, want);
        if (n < 0) return err(zip_file_strerror(file));
        if (n == 0) return err(text::fill("contenu plus court que déclaré ({} octets sur {})",
                                          {std::to_string(filled), std::to_string(st.size)}));
        filled += static_cast<uint64_t>(n);
        content.resize(filled);
    }
    // One more read reaches the end of the entry, where the reader checks what it read.
    char extra;
    const zip_int64_t n = zip_fread(file, &extra, 1);
    if (n < 0) return err(zip_file_strerror(file));
    if (n > 0) return err("contenu plus long que déclaré");
    // CRC-32 is computed again over the bytes returned, in slices of at most 1 GiB because zlib
    // takes the length as a uInt; an entry whose stat has no CRC skips this check.
    if (st.valid & ZIP_STAT_CRC) {
        uLong crc = crc32(0L, Z_NULL, 0);
        for (uint64_t at = 0; at < content.size();) {
            const uInt piece = static_cast<uInt>(std::min<uint64_t>(content.size() - at, 1u << 30));
            crc = crc32(crc, reinterpret_cast<const Bytef*>(content.data() + at), piece);
            at += piece;
        }
        if (static_cast<uint32_t>(crc) != st.crc) return err("CRC error");
    }
    return content;
}

// Splits on "/" and keeps a stack of segments: empty and "." parts are dropped, ".." pops one, and
// a ".." with nothing to pop refuses the name. Example: "a/./b//../c" gives "a/c".
std::optional<std::string> enclosed_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && name.front() == '/') return std::nullopt;
    std::vector<std::string_view> kept;
    std::string_view rest = name;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (auto part : kept) {
        if (!out.empty()) out.push_back('/');
        out += part;
    }
    return out;
}

}  // namespace vantrel::zip_archive
