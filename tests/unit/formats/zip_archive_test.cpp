// The ZIP reader on archives made in memory: names kept inside the destination, the entries'
// contents checked against their CRC-32 and declared sizes, names of code page 437.
#include <gtest/gtest.h>

#include "formats/zip_archive.hpp"
#include "support/zip_builder.hpp"

using namespace vantrel;
using namespace vantrel::test_support;

TEST(ZipArchive, EnclosedNamesStayInsideTheDestination) {
    struct Case {
        std::string name;
        std::optional<std::string> enclosed;
    } cases[] = {
        {"index.html", "index.html"},
        {"assets/app.js", "assets/app.js"},
        {"./a//b/", "a/b"},
        {"a/../b.js", "b.js"},
        {"a/b/../../c", "c"},
        {"../x.js", std::nullopt},
        {"../../x.js", std::nullopt},
        {"a/../../x.js", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"//x", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"..", std::nullopt},
        {"a\\..\\..\\x", "a\\..\\..\\x"},  // one plain name on this system
    };
    for (const auto& c : cases) EXPECT_EQ(zip_archive::enclosed_name(c.name), c.enclosed) << c.name;
}

TEST(ZipArchive, ContentsAreCheckedAgainstTheirCrcAndDeclaredSize) {
    const std::string text = "Bonjour l'école, voici un contenu assez long pour être compressé. Bonjour l'école.";
    for (bool store : {true, false}) {
        SCOPED_TRACE(store ? "stored" : "deflated");
        const std::string good = make_zip({{"a.txt", text, store}, {"dir/", ""}});
        auto archive = zip_archive::MemoryArchive::open(good);
        ASSERT_TRUE(archive.ok()) << archive.error();
        ASSERT_EQ(archive.value()->count(), 2u);
        EXPECT_EQ(archive.value()->entry(0).value().name, "a.txt");
        EXPECT_EQ(archive.value()->entry(0).value().declared_size, text.size());
        EXPECT_EQ(archive.value()->entry(1).value().name, "dir/");
        EXPECT_EQ(archive.value()->read(0).value(), text);

        // A changed byte of a stored content, or a declared size that lies either way.
        std::string changed = good;
        if (store) {
            const size_t at = changed.find(text);
            ASSERT_NE(at, std::string::npos);
            changed[at + 3] ^= 0x20;
            EXPECT_FALSE(zip_archive::MemoryArchive::open(changed).value()->read(0).ok());
        }
        for (uint32_t declared : {static_cast<uint32_t>(text.size() - 1), static_cast<uint32_t>(text.size() + 1)}) {
            std::string lying = good;
            patch_declared_size(lying, "a.txt", declared);
            auto opened = zip_archive::MemoryArchive::open(lying);
            ASSERT_TRUE(opened.ok()) << opened.error();
            EXPECT_FALSE(opened.value()->read(0).ok()) << declared;
        }
    }
    EXPECT_FALSE(zip_archive::MemoryArchive::open("pas une archive").ok());
    // libzip reads an empty buffer as an archive without entries.
    EXPECT_EQ(zip_archive::MemoryArchive::open("").value()->count(), 0u);
}

TEST(ZipArchive, NamesThatAreNotUtf8AreReadAsCodePage437) {
    const std::string zip = make_zip({{"\x82t\x82.txt", "x"}, {"d\xc3\xa9j\xc3\xa0.txt", "y"}});
    auto archive = zip_archive::MemoryArchive::open(zip);
    ASSERT_TRUE(archive.ok());
    EXPECT_EQ(archive.value()->entry(0).value().name, "\xc3\xa9t\xc3\xa9.txt");  // "été.txt"
    EXPECT_EQ(archive.value()->entry(1).value().name, "d\xc3\xa9j\xc3\xa0.txt");  // "déjà.txt"
}
