// ZIP archives read from memory with libzip: the entries in central-directory order, their
// names and declared sizes, and each entry's content read whole, checked against its CRC-32
// and its declared size. Also the rule that turns an entry name into a relative path that
// stays inside a destination folder. No JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vantrel::zip_archive {

struct Entry {
    std::string name;          // the stored name, as UTF-8 (read as code page 437 when not UTF-8)
    uint64_t declared_size = 0;  // the uncompressed size the archive declares
};

// An archive over bytes held by the caller, which must outlive it.
class MemoryArchive {
public:
    // Error: the ZIP reader's message.
    static Result<std::unique_ptr<MemoryArchive>> open(std::string_view bytes);
    ~MemoryArchive();
    MemoryArchive(const MemoryArchive&) = delete;
    MemoryArchive& operator=(const MemoryArchive&) = delete;

    uint64_t count() const;
    // Error: the ZIP reader's message.
    Result<Entry> entry(uint64_t index) const;
    // The whole content of an entry (at most its declared size; a longer or shorter content,
    // or one whose CRC-32 differs, is an error with the reader's message).
    Result<std::string> read(uint64_t index) const;

    struct Impl;

private:
    explicit MemoryArchive(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// `name` as a relative path that stays inside a destination: no NUL character, not absolute,
// and no ".." that climbs above the top ("a/../b" stays inside, "../x" does not). Nothing when
// it is not such a path.
std::optional<std::string> enclosed_name(std::string_view name);

}  // namespace vantrel::zip_archive
