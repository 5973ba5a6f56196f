/*
 * Checks how the disk-encryption probe turns an lsblk-style listing into "on", "off" or "unknown",
 * both from fixed text and by running a fake lister script found first on PATH. FakeLsblk owns a
 * TempHome whose environment it edits, so each case gets its own bin folder and PATH, and both end
 * with the object. The script records its arguments in the home so the exact command line can be
 * checked. process_gone polls until a background child of a hung lister has exited or is left as a
 * zombie.
 */
#include "keychain/disk_encryption.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_home.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
namespace fs = std::filesystem;

TEST(DiskEncryption, ListingsMapToTheirStatus) {
    // As these cases expect, upper-case names still count, "crypto_luks2" and "encrypted" do not,
    // neither a non-breaking space nor a stray invalid byte hides a crypt entry, and a listing of
    // only blank lines is "unknown".
    const std::pair<const char*, const char*> cases[] = {
        {"disk \npart ext4\ncrypt ext4\n", "on"},
        {"disk \npart crypto_LUKS\n", "on"},
        {"DISK\nCRYPT\n", "on"},
        {"disk \npart ext4\nloop squashfs\n", "off"},
        {"disk\npart encrypted\ncrypto_luks2\n", "off"},
        {"\n  \n\t\n", "unknown"},
        {"", "unknown"},
        {"disk\u00a0crypt\n", "on"},
        {"disk \xff\npart crypt\n", "on"},
    };
    for (const auto& [listing, status] : cases) EXPECT_EQ(disk_encryption::status_of_listing(listing), status) << listing;
}

namespace {

// A folder with a fake "lsblk" put first on the search path while the object lives; an
// empty body leaves only an empty folder on the path.
class FakeLsblk {
public:
    explicit FakeLsblk(const std::string& body) {
        if (!body.empty()) {
            const fs::path script = bin() / "lsblk";
            // Before running the body, the script echoes its arguments as one line into "args" in
            // the home.
            write_file(script, "#!/bin/sh\necho \"$@\" > '" + (home_.home() / "args").string() + "'\n" + body);
            fs::permissions(script, fs::perms::owner_all);
            // /usr/bin and /bin stay reachable so the script's sh, printf and sleep still run.
            home_.env().set("PATH", bin().string() + ":/usr/bin:/bin");
        } else {
            fs::create_directories(bin());
            home_.env().set("PATH", bin().string());  // the system's own lister out of reach
        }
    }
    fs::path bin() const { return home_.home() / "bin"; }
    fs::path file(const char* name) const { return home_.home() / name; }

private:
    TempHome home_;
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gone or a zombie; the kill is delivered asynchronously, so give it a moment.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0) return true;
        const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
        // The state letter comes two characters after the last ')' in /proc/<pid>/stat; rfind
        // skips any ')' inside the command name, and 'Z' means exited but not yet reaped.
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        ::usleep(10000);
    }
    return false;
}

}  // namespace

TEST(DiskEncryption, FakeListersOnThePath) {
    const std::pair<const char*, const char*> cases[] = {
        {"printf 'disk \\npart ext4\\ncrypt ext4\\n'\n", "on"},
        {"printf 'disk \\npart crypto_LUKS\\n'\necho bruit >&2\n", "on"},
        {"printf 'disk \\npart ext4\\nloop squashfs\\n'\n", "off"},
        {"printf 'crypt\\n'\nexit 1\n", "unknown"},
        {"printf 'crypt\\n'\nkill -TERM $$\n", "unknown"},
        {"printf '\\n \\n'\n", "unknown"},
        {"", "unknown"},  // no lister on the path at all
    };
    for (const auto& [body, status] : cases) {
        FakeLsblk fake(body);
        EXPECT_EQ(disk_encryption::cmd_disk_encryption_status_blocking(), status) << body;
        if (*body) {
            // echo ends the recorded arguments with a newline.
            EXPECT_EQ(read_all(fake.file("args")), "-o TYPE,FSTYPE -n -l\n");
        }
    }
}

TEST(DiskEncryption, AListerThatHangsAnswersUnknownAndIsKilled) {
    // The body backgrounds a 60-second sleep, saves its pid in the home (the script's folder is
    // bin, so ../ is the home) and then waits, so the lister outlives the 500 ms probe.
    FakeLsblk fake("printf 'crypt\\n'\nsleep 60 &\necho $! > \"$(dirname \"$0\")/../sleeper.pid\"\nwait\n");
    EXPECT_EQ(disk_encryption::probe(std::chrono::milliseconds(500)), "unknown");
    const pid_t sleeper = std::stoi(read_all(fake.file("sleeper.pid")));
    EXPECT_TRUE(process_gone(sleeper)) << "the lister's whole process group is killed";
}
