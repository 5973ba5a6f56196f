// Database incarnations and fencing: stamps through the real dispatcher (a stamp is valid only
// in the process that issued it), pins against switches, replacements and file swaps, and the
// lease bookkeeping under concurrent use.
#include "register/appel_context/appel_context.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "bridge/commands.hpp"
#include "spaces/registry.hpp"
#include "support/appel_pin.hpp"
#include "support/invoke.hpp"
#include "support/temp_home.hpp"
#include "util/subprocess.hpp"

using namespace vantrel;
using namespace vantrel::appel_context;
using commands::Json;
namespace fs = std::filesystem;
using test_support::invoke;

namespace {

// Two spaces "a" (active) and "b", each with its folder and no database yet.
struct TwoSpaces {
    // Members are initialised in declaration order, so home exists before app, a and b are derived
    // from it.
    test_support::TempHome home;
    fs::path app = home.app_data();
    fs::path a = app / "spaces/a";
    fs::path b = app / "spaces/b";

    // Saves a registry whose active space is "a" and installs the command table, so invoke reaches
    // appel_db_incarnation and spaces_switch.
    TwoSpaces() {
        fs::create_directories(a);
        fs::create_directories(b);
        spaces::Registry r{1,
                           "a",
                           {{"a", "A", "spaces/a", "t", std::nullopt, std::nullopt},
                            {"b", "B", "spaces/b", "t", std::nullopt, std::nullopt}}};
        EXPECT_TRUE(spaces::save(app, r).ok());
        commands::install();
    }
    // The address a caller expects, compared with the active space's database by expectedDbPath.
    std::string address(const fs::path& folder) const { return "sqlite:" + (folder / "vantrel.db").string(); }
    Folders folders() const { return {app, home.home() / ".config/unused"}; }
    Location location() const { return locate(app).value(); }
};

// Without an opening stamp the command answers a fresh opening; with one it answers a ready stamp
// or appel_scope_changed.
Result<Json> incarnation(const std::string& address, std::optional<Json> opening = std::nullopt) {
    Json args = {{"expectedDbPath", address}};
    if (opening) args["opening"] = *opening;
    return invoke("appel_db_incarnation", args);
}

// ASSERT_FALSE in a void helper returns only from the helper, so the calling test goes on after a
// failure.
void expect_changed(const Result<Json>& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "appel_scope_changed");
}

Stamp ready_for(const TwoSpaces& s) {
    auto ready = test_support::ready_stamp(s.app);
    EXPECT_TRUE(ready.ok()) << ready.error();
    return ready.value();
}

}  // namespace

TEST(AppelContext, StampsOfTheInterfaceProtocolThroughTheDispatcher) {
    TwoSpaces s;
    auto first = incarnation(s.address(s.a));
    ASSERT_TRUE(first.ok()) << first.error();
    const Json opening = first.value();
    const std::string text = opening.dump();
    // The keys come out sorted; before the database exists file is null and ready is false, and
    // the seal is 64 hex digits.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\{"active":\d+,"base":\d+,"file":null,"ready":false,"seal":"[0-9a-f]{64}"\})")))
        << text;
    // Two calls with nothing changed in between give equal stamps, seal included, so within one
    // process the seal follows from the stamp's content.
    auto again = incarnation(s.address(s.a));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), opening) << "nothing changed in between: the same stamp";

    // Loading the database creates the file; the second call confirms it.
    test_support::write_file(s.a / "vantrel.db", "");
    // Passing the opening turns it into a ready stamp: the file identity is two 16-hex-digit
    // halves and the active generation is unchanged.
    auto ready = incarnation(s.address(s.a), opening);
    ASSERT_TRUE(ready.ok()) << ready.error();
    EXPECT_EQ(ready.value()["ready"], true);
    const std::string file = ready.value()["file"];
    EXPECT_TRUE(std::regex_match(file, std::regex("[0-9a-f]{16}:[0-9a-f]{16}"))) << file;
    EXPECT_EQ(ready.value()["active"], opening["active"]);

    Json tampered = opening;
    std::string seal = tampered["seal"];
    // Flipping one hex digit of the seal is enough for an otherwise identical stamp to be refused.
    seal[10] = seal[10] == '0' ? '1' : '0';
    tampered["seal"] = seal;
    expect_changed(incarnation(s.address(s.a), tampered));
    expect_changed(incarnation(s.address(s.a), ready.value()));  // a ready stamp is no opening
    expect_changed(incarnation(s.address(s.b), opening));        // not the active space's database
    expect_changed(incarnation(s.address(s.b)));
    // A path inside the active folder with a different file name is refused as well.
    expect_changed(incarnation("sqlite:" + (s.a / "autre.db").string()));

    // The same five values as an array are the same stamp; a sixth field is refused.
    Json as_array = {opening["active"], opening["base"], nullptr, false, opening["seal"]};
    auto from_array = incarnation(s.address(s.a), as_array);
    ASSERT_TRUE(from_array.ok()) << from_array.error();
    EXPECT_EQ(from_array.value(), ready.value());
    Json sixth = opening;
    sixth["space"] = "a";
    auto refused = incarnation(s.address(s.a), sixth);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "invalid args `opening` for command `appel_db_incarnation`: unknown field `space`, expected one of "
              "`active`, `base`, `file`, `ready`, `seal`");
    // Generations must be integers: 1.5 is refused as a floating-point value.
    Json fraction = opening;
    fraction["active"] = 1.5;
    EXPECT_NE(incarnation(s.address(s.a), fraction).error().find("invalid type: floating point"), std::string::npos);
}

TEST(AppelContext, ASwitchAndBackBetweenTheTwoCallsVoidsTheOpeningStamp) {
    TwoSpaces s;
    auto opening = incarnation(s.address(s.a));
    ASSERT_TRUE(opening.ok());
    test_support::write_file(s.a / "vantrel.db", "");
    // The switch away and back leaves "a" active again, yet the opening stamp is refused, so
    // something in the stamp moves with each switch.
    ASSERT_TRUE(invoke("spaces_switch", {{"id", "b"}}).ok());
    ASSERT_TRUE(invoke("spaces_switch", {{"id", "a"}}).ok());
    expect_changed(incarnation(s.address(s.a), opening.value()));
}

// The stamp of another process carries another secret.
TEST(AppelContext, AStampFromAnotherProcessIsRefused) {
    test_support::TempHome home;
    const std::string address = "sqlite:" + (home.app_data() / "spaces/default/vantrel.db").string();
    auto run = [&](const std::vector<std::string>& args) {
        // Each run is a separate process of the command harness, limited to 60 seconds with
        // /dev/null as input; every output line is one JSON answer.
        auto outcome = subprocess::run(VANTREL_CMD, args, std::chrono::seconds(60), "/dev/null");
        std::vector<Json> lines;
        std::istringstream out(outcome.out);
        for (std::string line; std::getline(out, line);) lines.push_back(Json::parse(line));
        return lines;
    };
    run({"spaces_list", "{}"});  // the set-up writes the registry and moves the historical space once
    auto first = run({"appel_db_incarnation", Json{{"expectedDbPath", address}}.dump()});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0]["ok"], true) << first[0];
    const Json opening = first[0]["value"];
    // Two commands in one process: the first issues that process's opening, the second presents
    // the first process's opening.
    auto second = run({"appel_db_incarnation", Json{{"expectedDbPath", address}}.dump(), "appel_db_incarnation",
                       Json{{"expectedDbPath", address}, {"opening", opening}}.dump()});
    ASSERT_EQ(second.size(), 2u);
    // Same generations, same location, same file: only the seal differs.
    Json other = second[0]["value"];
    EXPECT_NE(other["seal"], opening["seal"]);
    // Copying the seal over leaves the equality to check every other field.
    other["seal"] = opening["seal"];
    EXPECT_EQ(other, opening);
    // Although every other field matches, the foreign stamp is refused.
    EXPECT_EQ(second[1], (Json{{"ok", false}, {"error", "appel_scope_changed"}}));
}

TEST(AppelContext, APinKeepsTheSwitchOutAndTheSwitchVoidsThePin) {
    TwoSpaces s;
    const Stamp ready = ready_for(s);
    // pin takes the folders, the expected address and a ready stamp; while it is held, a switch
    // answers appel_scope_busy.
    auto pinned = pin(s.folders(), s.address(s.a), ready);
    ASSERT_TRUE(pinned.ok()) << pinned.error();
    auto busy = invoke("spaces_switch", {{"id", "b"}});
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), "appel_scope_busy");
    auto quarantine = begin_quarantine(s.folders(), s.address(s.a), ready);
    EXPECT_EQ(quarantine.ok() ? "" : quarantine.error(), "appel_scope_changed") << "a ready stamp is no opening";

    // Releasing the pin gives back its lease, after which the switch goes through.
    pinned.value().release();
    ASSERT_TRUE(invoke("spaces_switch", {{"id", "b"}}).ok());
    ASSERT_TRUE(invoke("spaces_switch", {{"id", "a"}}).ok());
    // After the switch away and back, the same ready stamp is stale: pin answers changed, not
    // busy.
    auto stale = pin(s.folders(), s.address(s.a), ready);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error(), "appel_scope_changed");
}

TEST(AppelContext, ReplacementOnlyOfTheActiveSpaceAndItVoidsItsStamps) {
    TwoSpaces s;
    const Stamp ready = ready_for(s);
    // "b" is not the active space, so its replacement is refused as changed rather than busy.
    auto inactive = begin_replacement(s.app, s.b);
    ASSERT_FALSE(inactive.ok());
    EXPECT_EQ(inactive.error(), "appel_scope_changed");
    {
        // The pin lives only in this block; the replacement granted after the closing brace shows
        // its lease is given back when it leaves scope.
        auto pinned = pin(s.folders(), s.address(s.a), ready);
        ASSERT_TRUE(pinned.ok()) << pinned.error();
        auto busy = begin_replacement(s.app, s.a);
        ASSERT_FALSE(busy.ok());
        EXPECT_EQ(busy.error(), "appel_scope_busy");
    }
    auto granted = begin_replacement(s.app, s.a);
    ASSERT_TRUE(granted.ok()) << granted.error();
    // During the replacement the stale stamp is refused as changed, not busy.
    auto during = pin(s.folders(), s.address(s.a), ready);
    EXPECT_EQ(during.ok() ? "" : during.error(), "appel_scope_changed") << "the generation check comes first";
    granted.value().release();
    // After the replacement ends, the earlier ready stamp stays void.
    auto after = pin(s.folders(), s.address(s.a), ready);
    EXPECT_EQ(after.ok() ? "" : after.error(), "appel_scope_changed");
}

TEST(AppelContext, RevalidationSeesAFileSwappedUnderThePin) {
    TwoSpaces s;
    auto pinned = pin(s.folders(), s.address(s.a), ready_for(s));
    ASSERT_TRUE(pinned.ok()) << pinned.error();
    // Renaming another file over vantrel.db gives the path a new file identity, which revalidate
    // detects; once the file is removed, revalidation still fails.
    EXPECT_TRUE(pinned.value().revalidate().ok());
    test_support::write_file(s.a / "other.db", "autre");
    fs::rename(s.a / "other.db", s.a / "vantrel.db");
    auto swapped = pinned.value().revalidate();
    ASSERT_FALSE(swapped.ok());
    EXPECT_EQ(swapped.error(), "appel_scope_changed");
    fs::remove(s.a / "vantrel.db");
    EXPECT_EQ(pinned.value().revalidate().error(), "appel_scope_changed");
}

TEST(AppelContext, LocationsAndFileIdentities) {
    TwoSpaces s;
    // The historical space lives in the application-data folder itself.
    spaces::Registry historical{1, "default", {{"default", "D", std::nullopt, "t", std::nullopt, std::nullopt}}};
    ASSERT_TRUE(spaces::save_registry(s.app, historical).ok());
    auto inside = locate(s.app);
    ASSERT_TRUE(inside.ok()) << inside.error();
    // The expected path is canonical, so locate resolves links in the application-data folder.
    EXPECT_EQ(inside.value().database, (fs::canonical(s.app) / "vantrel.db").string());
    EXPECT_EQ(inside.value().space_id, "default");

    // A space folder that leads outside, and a registry that cannot be read strictly.
    const fs::path elsewhere = s.home.home() / "ailleurs";
    fs::create_directories(elsewhere);
    // The space folder is a link leading out of the application-data folder, and locate refuses
    // it.
    fs::create_directory_symlink(elsewhere, s.app / "spaces/dehors");
    spaces::Registry outside{1, "x", {{"x", "X", "spaces/dehors", "t", std::nullopt, std::nullopt}}};
    ASSERT_TRUE(spaces::save_registry(s.app, outside).ok());
    EXPECT_EQ(locate(s.app).error(), "appel_scope_changed");
    // A registry that does not parse is refused, and the file is left exactly as written.
    test_support::write_file(s.app / "spaces.json", "{");
    EXPECT_EQ(locate(s.app).error(), "appel_scope_changed");
    EXPECT_EQ(test_support::read_file(s.app / "spaces.json"), "{") << "nothing repaired";

    // A missing file has no identity but is not an error; a symlink, a folder and a path below a
    // regular file are each refused as changed.
    EXPECT_EQ(identity(s.a / "absent.db").value(), std::nullopt);
    test_support::write_file(s.a / "vrai.db", "x");
    fs::create_symlink(s.a / "vrai.db", s.a / "lien.db");
    EXPECT_EQ(identity(s.a / "lien.db").error(), "appel_scope_changed");
    EXPECT_EQ(identity(s.b).error(), "appel_scope_changed");
    EXPECT_EQ(identity(s.a / "vrai.db/dessous").error(), "appel_scope_changed");
    ASSERT_TRUE(identity(s.a / "vrai.db").value().has_value());
}

TEST(AppelContext, LeasesOfOneInstallationCoexistAsTheRulesSay) {
    // The process id makes the installation key unique to this process.
    const std::string installation = "/coexistence-" + std::to_string(::getpid());
    // All bases share the installation and differ by database path and name.
    auto base = [&](const char* name) { return Location{installation, installation + "/" + name, name}; };
    // Shared leases coexist on one database and across databases; exclusive use of a database is
    // refused while it has a shared lease, and once granted it refuses shared ones; exclusive use
    // of the installation is refused while any lease is held.
    auto one = admit(base("1"), LeaseMode::SharedDatabase, nullptr);
    auto two = admit(base("1"), LeaseMode::SharedDatabase, nullptr);
    auto three = admit(base("3"), LeaseMode::SharedDatabase, nullptr);
    ASSERT_TRUE(one.ok() && two.ok() && three.ok());
    auto busy = admit(base("3"), LeaseMode::ExclusiveDatabase, nullptr);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), "appel_scope_busy");
    auto fourth = admit(base("4"), LeaseMode::ExclusiveDatabase, nullptr);
    ASSERT_TRUE(fourth.ok()) << fourth.error();
    EXPECT_EQ(admit(base("4"), LeaseMode::SharedDatabase, nullptr).error(), "appel_scope_busy");
    EXPECT_EQ(admit(base("1"), LeaseMode::ExclusiveInstallation, nullptr).error(), "appel_scope_busy");

    // The four granted leases are one, two, three and fourth; base "1" holds two of them.
    auto state = inspect(installation).value();
    EXPECT_EQ(state.leases, 4u);
    EXPECT_EQ(state.bases[base("1").database].leases, 2u);
    EXPECT_EQ(state.bases[base("4").database].generation, 1u);
    one.value().release();
    two.value().release();
    three.value().release();
    fourth.value().release();
    // With every lease given back the installation can be taken whole, and while it is held even a
    // shared lease on another base is busy.
    auto whole = admit(base("1"), LeaseMode::ExclusiveInstallation, nullptr);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole.value().active(), 1u);
    EXPECT_EQ(admit(base("9"), LeaseMode::SharedDatabase, nullptr).error(), "appel_scope_busy");
}

// Sixteen threads pin, revalidate, switch and replace for ten seconds; every lease is given
// back, whatever was refused on the way.
TEST(AppelContext, ConcurrentPinsAndSwitchesLeaveNoLeaseBehind) {
    TwoSpaces s;
    test_support::write_file(s.a / "vantrel.db", "");
    // The threads mix the three lease kinds for ten seconds and then go on until each kind was
    // granted at least once, so a loaded machine only makes the test longer. Past the mixed
    // phase a thread whose kind was granted stands aside, so that a kind the others crowd out
    // (a replacement waits for every pin to end) gets its turn; the hard deadline only stops a
    // kind that starves even then.
    const auto start = std::chrono::steady_clock::now();
    const auto mixed = start + std::chrono::seconds(10);
    const auto until = start + std::chrono::seconds(120);
    // Atomic, as all sixteen threads increment them.
    std::atomic<int> pins{0}, switches{0}, replacements{0}, failures{0};
    // True only after the mixed phase and once every kind has been granted at least once.
    const auto enough = [&] {
        return std::chrono::steady_clock::now() >= mixed && pins > 0 && switches > 0 && replacements > 0;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with t makes each thread's sleep lengths repeat from run to run.
            std::mt19937 random(t);
            // The kind follows t % 4: 0 switches, 1 replaces, 2 and 3 pin; thread 6 gives 6 % 4 =
            // 2, a pin, so eight threads pin and four do each of the others.
            const auto granted = [&] { return t % 4 == 0 ? switches > 0 : t % 4 == 1 ? replacements > 0 : pins > 0; };
            while (!enough() && std::chrono::steady_clock::now() < until) {
                if (std::chrono::steady_clock::now() >= mixed && granted()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                if (t % 4 == 0) {
                    // The lease is a temporary of the if statement and is given back at its end.
                    if (auto lease = begin_switch(s.app)) ++switches;
                } else if (t % 4 == 1) {
                    if (auto lease = begin_replacement(s.app, s.a)) ++replacements;
                } else if (auto ready = test_support::ready_stamp(s.app)) {
                    // The pin is held through the sleep, so switches and replacements meet a held
                    // lease.
                    if (auto pinned = pin(s.folders(), s.address(s.a), ready.value())) {
                        if (pinned.value().revalidate())
                            ++pins;
                        else
                            ++failures;
                        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(pins > 0 && switches > 0 && replacements > 0) << "pins " << pins << ", switches " << switches << ", replacements " << replacements;
    EXPECT_EQ(failures.load(), 0) << "a granted pin always revalidates while nothing moves the files";
    // The lease state is keyed by the canonical application-data path; finding it shows the
    // installation was used.
    auto state = inspect(fs::canonical(s.app).string());
    ASSERT_TRUE(state.has_value());
    // Once every thread has joined, no lease and no exclusive flag remain, neither for the
    // installation nor for any base.
    EXPECT_EQ(state->leases, 0u);
    EXPECT_FALSE(state->exclusive);
    for (const auto& [path, base] : state->bases) {
        EXPECT_EQ(base.leases, 0u) << path;
        EXPECT_FALSE(base.exclusive) << path;
    }
}
