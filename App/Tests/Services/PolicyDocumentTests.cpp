/*
 * Checks the JSON form of a policy catalog: encoding it, decoding it, reading it from disk and
 * importing it into a running store. Most cases take a small valid document, change one thing in
 * its parsed tree and look at how decoding fails. A DecodeError means the content could not be
 * read, while a DocumentError means the document was refused for its format number or its size.
 * The import test at the end hands documents to importRules and checks that a refused one leaves
 * memory, storage and published snapshots as they were.
 */
#include "Application/Services/Policy/PolicyDocument.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Application/Services/Policy/PolicyStore.h"
#include "Application/Services/Policy/RulesImport.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "Support/PolicyFixtures.h"
#include "Support/ServiceTestSupport.h"

namespace harrowmet {
namespace {

using namespace harrowmet::testing;

// A whole number of seconds, so expiries made by adding whole seconds to it compare equal after a
// round trip.
const Date exportTime = Date::fromSecondsSince1970(1'765'000'000);

/// A catalog with something in every part, its one timed rule at `expiry`.
PolicyCatalog fullCatalog(Date expiry) {
    PolicyCatalog catalog = emptyCatalog();
    catalog.global.network.whitelist = {hostRule("timed.example", expiry), hostRule("always.example")};
    catalog.global.file.rules = {pathRule("/home/alice/Shared", true, FileAccessGrant::readOnly)};
    const AppIdentity app = appIdentity("a");
    catalog.apps.insert_or_assign(app, ownNetworkPolicy(app, {hostRule("a.example")}));
    // The global lock and the application's lock below differ in both the isolation flag and the
    // blocked hosts, so mixing up the two when coding them would break the equality check.
    catalog.forced = ForcedPolicy(ForcedNetworkPolicy(false, {hostRule("blocked.example")}), ForcedFilePolicy());
    catalog.forcedByApp.insert_or_assign(app, ForcedPolicy(ForcedNetworkPolicy(true, {}), ForcedFilePolicy()));
    return catalog;
}

// Changes the parsed tree instead of the text, so `format` can take any JSON type, such as the
// string "1" or true, while the rest of the document stays valid.
Json documentWith(const Json& format, bool withExportedAt = true) {
    Json document = Json::parse(PolicyDocument::encode(emptyCatalog(), exportTime));
    document["format"] = format;
    if (!withExportedAt) document.erase("exportedAt");
    return document;
}

TEST(PolicyDocument, WritingAndReadingGivesTheSameCatalog) {
    const PolicyCatalog catalog = fullCatalog(exportTime.addingTimeInterval(3600));
    const std::string text = PolicyDocument::encode(catalog, exportTime);
    EXPECT_EQ(PolicyDocument::decode(text), catalog);

    const Json document = Json::parse(text);
    EXPECT_EQ(document.at("format"), 1);
    EXPECT_EQ(document.at("exportedAt"), json::iso8601(exportTime));
    // Pretty-printed, with the members in name order at the top level.
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_LT(text.find("\"catalog\""), text.find("\"exportedAt\""));
    EXPECT_LT(text.find("\"exportedAt\""), text.find("\"format\""));
}

TEST(PolicyDocument, APathThatIsNotUTF8FailsTheExportInsteadOfBeingAltered) {
    PolicyCatalog catalog = emptyCatalog();
    // In UTF-8 the byte E9 opens a three-byte sequence; here the string ends right after it, so
    // the path is not valid UTF-8.
    catalog.global.file.rules = {pathRule("/home/alice/caf\xe9", false, FileAccessGrant::readOnly)};
    EXPECT_ANY_THROW(PolicyDocument::encode(catalog, exportTime));
}

TEST(PolicyDocument, ExpiriesComeBackInWholeSeconds) {
    const PolicyCatalog catalog = fullCatalog(exportTime.addingTimeInterval(3600.75));
    const PolicyCatalog read = PolicyDocument::decode(PolicyDocument::encode(catalog, exportTime));
    const Date expiry = *read.global.network.whitelist.at(0).expiresAt;
    // The cast to an integer and back drops a fraction, so equality holds only for a whole second.
    // The tolerance below accepts rounding either way: 3600.75 may return as 3600 or 3601.
    EXPECT_EQ(expiry.secondsSince1970, static_cast<double>(static_cast<long long>(expiry.secondsSince1970)));
    EXPECT_NEAR(expiry.secondsSince1970, exportTime.addingTimeInterval(3600.75).secondsSince1970, 1.0);
}

TEST(PolicyDocument, FormatsAboveOneAreRefusedOnlyOnceEverythingDecoded) {
    try {
        PolicyDocument::decode(documentWith(2).dump());
        FAIL() << "format 2 was accepted";
    } catch (const PolicyDocument::DocumentError& error) {
        EXPECT_EQ(error.kind(), PolicyDocument::DocumentError::Case::unsupportedFormat);
        EXPECT_EQ(error.format(), 2);
    }
    // Format 0 is accepted: the check refuses numbers above one and does not demand exactly one.
    EXPECT_EQ(PolicyDocument::decode(documentWith(0).dump()), emptyCatalog());

    // Two faults at once, format 2 and a catalog member removed. Getting DecodeError shows that
    // the format number is judged after the catalog has been decoded.
    Json broken = documentWith(2);
    broken["catalog"].erase("forcedByApp");
    EXPECT_THROW(PolicyDocument::decode(broken.dump()), DecodeError);
}

TEST(PolicyDocument, IncompleteOrMalformedDocumentsFailWithADecodingError) {
    EXPECT_THROW(PolicyDocument::decode(documentWith(1, false).dump()), DecodeError);  // no exportedAt
    EXPECT_THROW(PolicyDocument::decode(documentWith("1").dump()), DecodeError);       // format as text
    EXPECT_THROW(PolicyDocument::decode(documentWith(true).dump()), DecodeError);
    EXPECT_THROW(PolicyDocument::decode("{\"format\": 1,"), DecodeError);
    EXPECT_THROW(PolicyDocument::decode("[]"), DecodeError);

    Json extra = documentWith(1);
    extra["comment"] = "ignored";
    EXPECT_EQ(PolicyDocument::decode(extra.dump()), emptyCatalog());
}

TEST(PolicyDocument, DocumentsAboveTheSizeCapAreRefusedBeforeParsing) {
    std::string padded = documentWith(1).dump();
    // Trailing spaces are legal JSON whitespace, so the padding changes the byte count and nothing
    // else. The subtraction is unsigned and relies on the document being shorter than the cap.
    padded.append(PolicyDocument::maximumByteCount - padded.size(), ' ');
    EXPECT_EQ(PolicyDocument::decode(padded), emptyCatalog());  // exactly at the cap
    padded.push_back(' ');
    try {
        PolicyDocument::decode(padded);
        FAIL() << "an oversized document was read";
    } catch (const PolicyDocument::DocumentError& error) {
        EXPECT_EQ(error.kind(), PolicyDocument::DocumentError::Case::tooLarge);
        EXPECT_EQ(error.byteCount(), PolicyDocument::maximumByteCount + 1);
        EXPECT_NE(std::string(error.what()).find("too large"), std::string::npos);
    }
}

TEST(PolicyDocument, ReadingAFileRefusesOneAboveTheCap) {
    // The process id in the name keeps test processes that run at the same time off each other's
    // file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("harrowmet-rules-" + std::to_string(::getpid()) + ".json");
    const std::string text = PolicyDocument::encode(emptyCatalog(), exportTime);
    {
        // The enclosing block closes the stream, which flushes the text before the file is read
        // back.
        std::ofstream out(file, std::ios::binary);
        out << text;
    }
    EXPECT_EQ(PolicyDocument::readFile(file), text);
    // Extends the file to one byte past the cap; the added bytes are zeros.
    std::filesystem::resize_file(file, PolicyDocument::maximumByteCount + 1);
    EXPECT_THROW(PolicyDocument::readFile(file), PolicyDocument::DocumentError);
    std::filesystem::remove(file);
    EXPECT_THROW(PolicyDocument::readFile(file), std::filesystem::filesystem_error);
}

TEST(RulesImport, AFailingDocumentLeavesTheCatalogAndTheDatabaseAlone) {
    ServiceHarness h;
    auto distributor = std::make_shared<RecordingDistributor>();
    PolicyStore store(emptyCatalog(), h.policies, ProtectionPresets(aliceTemplates()), defaultCompiler(), distributor, 0,
                      h.settings, h.main, h.clock);

    Json broken = documentWith(1);
    broken["catalog"]["apps"] = Json::array({Json::object()});  // an odd-length map: does not decode
    for (const std::string& document : {documentWith(2).dump(), broken.dump(), std::string("not json")}) {
        EXPECT_ANY_THROW(h.run(importRules(store, document)));
    }
    h.settle();
    // `calls` records loads as well as writes, so this also rules out a reload after the refusal.
    EXPECT_TRUE(h.policies->calls.empty());
    EXPECT_TRUE(distributor->published.empty());
    EXPECT_EQ(store.catalog(), emptyCatalog());

    const PolicyCatalog imported = fullCatalog(exportTime.addingTimeInterval(60));
    h.run(importRules(store, PolicyDocument::encode(imported, exportTime)));
    h.settle();
    EXPECT_EQ(store.catalog(), imported);
    // The whole import is one replaceCatalog write, not one write per application.
    EXPECT_EQ(h.policies->writes(), std::vector<std::string>{"replaceCatalog"});
    EXPECT_EQ(h.storedCatalog(), imported);
}

}  // namespace
}  // namespace harrowmet
