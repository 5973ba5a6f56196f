/*
 * Builds one schema-current template per process by running the interface's ensureSchema script
 * under Node, then hands each caller a copy. template_file does that work once behind call_once,
 * checkpoints the log into the main file, and a static Template removes its temporary folder when
 * the process ends. make_school_database clears any old file and its companions before copying.
 */
#include "support/school_schema_db.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "db/sqlite.hpp"

#if !defined(VANTREL_SOURCE_DIR) || !defined(VANTREL_SQL_DRIVER) || !defined(VANTREL_NODE)
#error "VANTREL_SOURCE_DIR, VANTREL_SQL_DRIVER and VANTREL_NODE must be defined"
#endif

namespace vantrel::test_support {

namespace fs = std::filesystem;

namespace {

// Single-quotes for the shell, each quote written as '\'' : it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The template of this process, made on first use and removed when the process ends.
struct Template {
    fs::path folder;
    fs::path file;
    // Errors are swallowed so exit never throws; an empty folder means mkdtemp never succeeded.
    ~Template() {
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }
};

const fs::path& template_file() {
    static Template made;
    static std::once_flag once;
    std::call_once(once, [] {
        // mkdtemp rewrites the X's in place, so the pattern must be a writable array.
        char folder[] = "/tmp/vantrel-schema-XXXXXX";
        if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp");
        made.folder = folder;
        const fs::path file = made.folder / "template.db";
        const std::string command = "VANTREL_SQL=" + quoted(VANTREL_SQL_DRIVER) + " " + quoted(VANTREL_NODE) + " " +
                                    quoted(std::string(VANTREL_SOURCE_DIR) + "/ui/scripts/ensureSchema.mjs") + " " +
                                    quoted(file.string()) + " > /dev/null";
        // -1 means the shell could not be started; any other status is decoded with WIFEXITED and
        // WEXITSTATUS.
        const int status = std::system(command.c_str());
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("ensureSchema.mjs a échoué : " + command);
        auto conn = db::Connection::open(file, SQLITE_OPEN_READWRITE);
        // The TRUNCATE checkpoint moves everything into template.db and empties the log, so
        // copying that one file carries the whole schema.
        if (!conn || !conn.value().exec("PRAGMA wal_checkpoint(TRUNCATE)"))
            throw std::runtime_error("modèle de base illisible");
        // Set last, so it stays empty when any step threw.
        made.file = file;
    });
    return made.file;
}

}  // namespace

void make_school_database(const fs::path& file) {
    const fs::path& from = template_file();
    fs::create_directories(file.parent_path());
    // copy_file without options fails on an existing target, and a stale log would be replayed
    // against the copy.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    fs::copy_file(from, file);
}

}  // namespace vantrel::test_support
