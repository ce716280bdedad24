/*
 * Checks how typed settings are stored as JSON text in the settings table and read back through a
 * SettingsKey. The fixture's put and get go through the repository, while rows reads the table
 * directly, so a test can compare the typed value with the stored text and its timestamp. A local
 * record type with its own JsonCodec covers values that need a custom encoding.
 */
#include <gtest/gtest.h>

#include "StackTestSupport.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {

namespace {
// The fields are declared and encoded in reverse alphabetical order, so finding alpha first in the
// stored text shows that the keys were sorted.
struct Record {
    std::string zeta;
    std::int32_t alpha = 0;
    friend bool operator==(const Record&, const Record&) = default;
};
}  // namespace

// A specialization has to be declared in a namespace enclosing the primary template and before its
// first use, so the unnamed namespace is closed for it and opened again afterwards.
template <>
struct JsonCodec<Record> {
    static Json encode(const Record& r, JsonChannel) { return Json{{"zeta", r.zeta}, {"alpha", r.alpha}}; }
    static Record decode(const Json& j, JsonChannel) {
        return {json::stringField(j, "zeta"), json::integerField<std::int32_t>(j, "alpha")};
    }
};

namespace {

using testing::runTask;

class SettingsRepositoryTest : public ::testing::Test {
protected:
    testing::TestClock clock{1000};
    StorageStack stack = runTask(StorageStack::inMemory(clock.clock()));
    SettingsRepository& settings = *stack.settings;

    template <class T>
    std::optional<T> get(const SettingsKey<T>& key) {
        return runTask(settings.value(key));
    }
    // A plain value does not deduce T through std::optional<T>, so callers name the type, as in
    // put<bool>(true, key). An empty optional removes the setting.
    template <class T>
    void put(std::optional<T> value, const SettingsKey<T>& key) {
        runTask(settings.set(std::move(value), key));
    }
    struct Row {
        std::string json;
        double updatedAt;
    };
    std::vector<Row> rows(const std::string& key) {
        return runTask(stack.database->query("SELECT value_json, updated_at FROM settings WHERE key = ?", {key},
                                             [](const SQLiteRow& r) {
                                                 return Row{*r["value_json"].string(), *r["updated_at"].doubleValue()};
                                             }));
    }
};

TEST_F(SettingsRepositoryTest, absentUntilWrittenAndAfterRemoval) {
    const auto key = SettingsKeys::endpointEnabled();
    EXPECT_EQ(get(key), std::nullopt);
    put<bool>(true, key);
    EXPECT_EQ(get(key), true);
    // Removal deletes the row and does not store a JSON null, as the empty list from rows shows.
    put<bool>(std::nullopt, key);
    EXPECT_EQ(get(key), std::nullopt);
    EXPECT_TRUE(rows(key.name).empty());
    put<bool>(std::nullopt, key);  // removing a missing row is no error
}

TEST_F(SettingsRepositoryTest, upsertKeepsOneRowWithTheLastValueAndItsDate) {
    const auto key = SettingsKeys::lastSnapshotVersion();
    put<std::uint64_t>(41, key);
    // Moving the clock between the writes shows which one the row's date belongs to, and that the
    // half second is kept.
    clock.set(2000.5);
    put<std::uint64_t>(42, key);
    const auto stored = rows(key.name);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].json, "42");
    EXPECT_EQ(stored[0].updatedAt, 2000.5);
    EXPECT_EQ(get(key), 42u);
}

TEST_F(SettingsRepositoryTest, storedFormsOfPlainValuesAndRecords) {
    put<bool>(true, SettingsKeys::hasSeededProductDefaults());
    put<std::vector<std::string>>(std::vector<std::string>{"a", "b"}, SettingsKeys::pendingDecisions());
    const SettingsKey<Record> recordKey("ai.settings");
    put<Record>(Record{"z", 7}, recordKey);
    EXPECT_EQ(rows("bootstrap.hasSeededProductDefaults")[0].json, "true");
    // Compared after parsing, so spacing in the stored text does not matter while the order of the
    // elements does.
    EXPECT_EQ(Json::parse(rows("apps.pendingDecisions")[0].json), Json::parse("[\"a\",\"b\"]"));
    const std::string record = rows("ai.settings")[0].json;
    EXPECT_LT(record.find("\"alpha\""), record.find("\"zeta\""));  // sorted keys
    EXPECT_EQ(get(recordKey), (Record{"z", 7}));
}

TEST_F(SettingsRepositoryTest, datesKeepTheirSecondsSince1970) {
    const auto key = SettingsKeys::protectionPausedUntil();
    const Date until = Date::fromSecondsSince1970(1765870000.125);
    put<Date>(until, key);
    // The fraction 0.125 is a power of two, so the number is exact as a double and can be compared
    // for equality.
    EXPECT_EQ(Json::parse(rows(key.name)[0].json).get<double>(), 1765870000.125);
    EXPECT_EQ(get(key), until);
}

TEST_F(SettingsRepositoryTest, undecodableRowFailsNamingTheKeyAndStays) {
    // Two keys with one name but different types create the mismatch: true is stored as a bool and
    // then read as a list of strings.
    put<bool>(true, SettingsKey<bool>("apps.pendingDecisions"));
    try {
        (void)get(SettingsKeys::pendingDecisions());
        FAIL() << "decoded";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.kind(), StorageError::Case::decodingFailed);
        EXPECT_EQ(e.entity(), "settings.apps.pendingDecisions");
    }
    EXPECT_EQ(rows("apps.pendingDecisions").size(), 1u);
}

TEST_F(SettingsRepositoryTest, unencodableValueWritesNothing) {
    const SettingsKey<std::string> key("ai.settings");
    try {
        put<std::string>(std::string("\xff"), key);
        FAIL() << "encoded";
    } catch (const StorageError& e) {
        EXPECT_EQ(e.kind(), StorageError::Case::encodingFailed);
        EXPECT_EQ(e.entity(), "settings.ai.settings");
    }
    EXPECT_TRUE(rows(key.name).empty());
}

TEST_F(SettingsRepositoryTest, keysAreComparedExactly) {
    put<bool>(true, SettingsKey<bool>("ai.settings"));
    EXPECT_EQ(get(SettingsKey<bool>("ai.Settings")), std::nullopt);
    EXPECT_EQ(get(SettingsKey<bool>("ai.settings")), true);
    EXPECT_EQ(SettingsKey<bool>("x"), SettingsKey<bool>("x"));
    EXPECT_EQ(std::hash<SettingsKey<bool>>{}(SettingsKey<bool>("x")), std::hash<SettingsKey<bool>>{}(SettingsKey<bool>("x")));
}

// With the table gone the statement itself fails, and the caller sees the SQLiteError.
// StorageError appears in these tests for values that cannot be encoded or decoded.
TEST_F(SettingsRepositoryTest, statementFailureReachesTheCallerUnwrapped) {
    runTask(stack.database->execute("DROP TABLE settings;"));
    EXPECT_THROW(put<bool>(true, SettingsKeys::endpointEnabled()), SQLiteError);
    EXPECT_THROW((void)get(SettingsKeys::endpointEnabled()), SQLiteError);
}

}  // namespace
}  // namespace harrowmet
