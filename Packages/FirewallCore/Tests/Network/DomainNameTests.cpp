/*
 * Exercises the conversion of host names between Unicode and their ASCII "xn--" form, and the
 * domain names built on top of it. The Punycode tests go from single labels without a prefix,
 * through the bias arithmetic, to whole hosts, where each label is converted or left alone by
 * itself. The DomainName tests then rely on that conversion: typed text is normalised to an
 * encoded lower-case name, hosts are normalised before they are compared, and the display form is
 * decoded again. The JSON tests show that the channel decides whether a stored name is taken
 * literally or treated like typed text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FirewallCore/Network/DomainName.h"
#include "FirewallCore/Network/NetworkText.h"
#include "FirewallCore/Network/Punycode.h"

namespace harrowmet {
namespace {

// The sample strings of RFC 3492, section 7.1.
struct Sample {
    const char* name;
    // One element per code point. The tests turn it into UTF-8 first, because encodeLabel takes
    // and decodeLabel returns UTF-8 bytes.
    std::u32string decoded;
    const char* encoded;
};

// The table is built on the first call and shared afterwards. Its order matters: the test below
// takes samples()[8] as the Russian sample, so a row inserted before that one would compare the
// wrong text.
const std::vector<Sample>& samples() {
    static const std::vector<Sample> s = {
        {"A Arabic", U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
         "egbpdaj6bu4bxfgehfvwxn"},
        {"B Chinese simplified", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
        {"C Chinese traditional", U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
        {"D Czech", U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
        {"E Hebrew",
         U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9\u05DD\u05E2"
         U"\u05D1\u05E8\u05D9\u05EA",
         "4dbcagdahymbxekheh6e0a7fei0b"},
        {"F Hindi",
         U"\u092F\u0939\u0932\u094B\u0917\u0939\u093F\u0928\u094D\u0926\u0940\u0915\u094D\u092F\u094B\u0902\u0928\u0939"
         U"\u0940\u0902\u092C\u094B\u0932\u0938\u0915\u0924\u0947\u0939\u0948\u0902",
         "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
        {"G Japanese",
         U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A\u3044\u306E\u304B",
         "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
        {"H Korean",
         U"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574\uD55C\uB2E4\uBA74"
         U"\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
         "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
        {"I Russian",
         U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432\u043E\u0440"
         U"\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
         "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
        {"J Spanish", U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol", "PorqunopuedensimplementehablarenEspaol-fmd56a"},
        {"K Vietnamese", U"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
         "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
        {"L 3nenB", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
        {"M with SUPER MONKEYS", U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS",
         "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
        {"N Hello Another Way", U"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
         "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
        {"O hitotsu yane", U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
        {"P Maji de Koi", U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
        {"Q pafii de runba", U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
        {"R sono supiido de", U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
        {"S all basic", U"-> $1.00 <-", "-> $1.00 <--"},
    };
    return s;
}

TEST(PunycodeTest, SampleStringsBothWays) {
    for (const auto& s : samples()) {
        const std::string decoded = utf8::encode(s.decoded);
        // The encoded form carries no "xn--" here, since the prefix belongs to encodeHost.
        // Capitals among the basic characters survive ("Pro..." stays "Pro..."), while the digits
        // after the last delimiter are written in lower case. Text with only basic characters
        // still gets the delimiter, which is why sample S ends in two hyphens.
        EXPECT_EQ(Punycode::encodeLabel(decoded), std::string(s.encoded)) << s.name;
        EXPECT_EQ(Punycode::decodeLabel(s.encoded), decoded) << s.name;
    }
    // Digits read in either case (the RFC shows the Russian sample with a capital D).
    EXPECT_EQ(Punycode::decodeLabel("b1abfaaepdrnnbgefbaDotcwatmq2g4l"), utf8::encode(samples()[8].decoded));
}

// Failures come back as an empty optional. The rejected code points sit right beside accepted
// ones, so a bound that is off by one shows up here. The first digit of a number is its least
// significant: "dn32g" is U+10FFFF and "en32g" is one more, and "zy0c" (z = 25) is U+DFFF while
// "0y0c" (0 = 26) is U+E000, the first code point after the surrogates.
TEST(PunycodeTest, DecoderFailuresAndEdges) {
    const char* failing[] = {
        "!",                                          // not a digit
        "tda!",                                       // not a digit after a number
        "b",                                          // 1 >= t, so the number needs another digit
        "\xC3\xBC-abc",                               // non-basic before the delimiter
        "\xC3\xBC",                                   // non-ASCII where a digit should be
        "99999999999999999999999999999999999999999",  // overflow
        "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",   // overflow
        "en32g",                                      // U+110000: beyond Unicode
        "ib9b",                                       // U+D800: a surrogate
        "zy0c",                                       // U+DFFF: a surrogate
    };
    for (const char* label : failing) EXPECT_FALSE(Punycode::decodeLabel(label)) << label;

    EXPECT_EQ(Punycode::decodeLabel("dn32g"), utf8::encode(U"\U0010FFFF"));
    EXPECT_EQ(Punycode::encodeLabel(utf8::encode(U"\U0010FFFF")), std::optional<std::string>("dn32g"));
    EXPECT_EQ(Punycode::decodeLabel("0y0c"), utf8::encode(U"\uE000"));
    // The smallest number, digit 0, adds nothing to the starting code point, so "a" gives U+0080,
    // the first one that is not basic.
    EXPECT_EQ(Punycode::decodeLabel("a"), utf8::encode(U"\u0080"));
    EXPECT_EQ(Punycode::decodeLabel(""), std::string());
    EXPECT_EQ(Punycode::decodeLabel("abc-"), std::string("abc"));
    EXPECT_EQ(Punycode::decodeLabel("-tda"), utf8::encode(U"\u00FC"));  // empty basic part
    // Empty text gets no delimiter, unlike "abc", which becomes "abc-". Both decode back to what
    // they came from.
    EXPECT_EQ(Punycode::encodeLabel(""), std::string());
    EXPECT_EQ(Punycode::encodeLabel("abc"), std::string("abc-"));
    EXPECT_FALSE(Punycode::encodeLabel("\xFF\xFE"));  // not UTF-8
}

// The first argument is the delta, the second the number of code points so far, and the flag marks
// the first delta, which is divided by 700 instead of 2.
TEST(PunycodeTest, Adapt) {
    EXPECT_EQ(Punycode::adapt(0, 1, true), 0);
    // 318500 / 700 = 455, + 455 / 1 = 910 > 455, so 910 / 35 = 26 with k = 36: 36 + 36 * 26 / 64 = 50.
    EXPECT_EQ(Punycode::adapt(318500, 1, true), 50);
    // 910 / 2 = 455 as well, so from there the steps are those of the line above and the result is
    // again 50.
    EXPECT_EQ(Punycode::adapt(910, 1, false), 50);  // halved instead of damped
    // The digits run from a to z for 0 to 25 and then from 0 to 9 for 26 to 35. The four values
    // are both ends of both ranges, where a wrong offset would show.
    EXPECT_EQ(Punycode::digit(0), 'a');
    EXPECT_EQ(Punycode::digit(25), 'z');
    EXPECT_EQ(Punycode::digit(26), '0');
    EXPECT_EQ(Punycode::digit(35), '9');
}

TEST(PunycodeTest, EncodeHost) {
    struct Case {
        const char* host;
        const char* encoded;
    };
    const Case cases[] = {
        {"WWW.Example.COM", "WWW.Example.COM"},     // all ASCII: unchanged, not lower-cased
        {"www.b\u00FCcher.de", "www.xn--bcher-kva.de"},
        {"B\u00FCcher.De", "xn--bcher-kva.De"},     // only the non-ASCII label changes
        {"a..b\u00FC", "a..xn--b-eha"},             // empty labels survive
        {"\u212A.c", "k.c"},                       // Kelvin sign folds to ASCII k
        {"u\u0308ber.c", "xn--ber-goa.c"},          // NFC first
        {"\u00FC.", "xn--tda."},
    };
    for (const auto& c : cases) EXPECT_EQ(Punycode::encodeHost(c.host), c.encoded) << c.host;
    // A label that cannot be encoded (not UTF-8) stays as it came in.
    EXPECT_EQ(Punycode::encodeHost("a.\xC3\xBC\xFF.b"), "a.\xC3\xBC\xFF.b");
}

// A label is decoded for display only if the result cannot pass for something else. In any other
// case it stays exactly as it came in, so decodeHost has no failure result and the caller can show
// what it returns directly.
TEST(PunycodeTest, DecodeHost) {
    struct Case {
        const char* host;
        const char* display;
    };
    // Scripts are judged label by label: the Cyrillic label is decoded although the label after it
    // is the Latin "c". If the test looked at the whole host, that row would stay encoded.
    const Case cases[] = {
        {"www.example.com", "www.example.com"},
        {"www.xn--bcher-kva.de", "www.b\u00FCcher.de"},
        {"xn--80akhbyknj4f.c", "\u0438\u0441\u043F\u044B\u0442\u0430\u043D\u0438\u0435.c"},  // all Cyrillic
        {"xn--pypal-4ve.com", "xn--pypal-4ve.com"},  // "p<Cyrillic a>ypal": mixed, shown encoded
        {"xn--.c", "xn--.c"},  // an empty label is not what "xn--" encodes
        {"xn--!.c", "xn--!.c"},
        {"XN--bcher-kva.c", "XN--bcher-kva.c"},      // only the lower-case prefix counts
        {"a.xn--tda..b", "a.\u00FC..b"},
    };
    for (const auto& c : cases) EXPECT_EQ(Punycode::decodeHost(c.host), c.display) << c.host;
}

TEST(PunycodeTest, DecodeHostShowsOnlyLabelsThatEncodeBackToThemselves) {
    struct Case {
        const char* host;
        const char* display;
    };
    const Case cases[] = {
        {"xn--paypal-.com", "xn--paypal-.com"},         // decodes to plain "paypal", which needs no "xn--"
        {"xn--bucher-xyd.de", "xn--bucher-xyd.de"},     // "bu" + combining diaeresis: NFC encodes otherwise
        {"xn--bcher-kva.de", "b\u00FCcher.de"},           // the real host
        {"xn--Bcher-kva.de", "xn--Bcher-kva.de"},       // capitals: the lower-case form encodes otherwise
        {"xn--bcher-KVA.de", "xn--bcher-KVA.de"},       // capital digits too
        {"xn--a-.b", "xn--a-.b"},                       // ASCII with a trailing delimiter
        {"a.xn--tda.xn--paypal-", "a.\u00FC.xn--paypal-"},  // each label on its own
    };
    for (const auto& c : cases) EXPECT_EQ(Punycode::decodeHost(c.host), c.display) << c.host;
    // What is shown normalises back to the stored name.
    for (const auto& c : cases) {
        // The host is normalised before it is decoded, because capitals in the raw text would keep
        // a label encoded. The check then holds for the form in which names are stored: someone
        // who copies the displayed name and enters it again gets the same name.
        const std::string name = DomainName::normalize(c.host);
        EXPECT_EQ(DomainName::normalize(Punycode::decodeHost(name)), name) << c.host;
    }
}

TEST(PunycodeTest, MixedScripts) {
    EXPECT_TRUE(Punycode::mixesLatinWithConfusableScript(U"p\u0430ypal"));
    EXPECT_TRUE(Punycode::mixesLatinWithConfusableScript(U"\u00E9\u03B1"));
    EXPECT_FALSE(Punycode::mixesLatinWithConfusableScript(U"\u0430\u0431\u0432-123"));
    EXPECT_FALSE(Punycode::mixesLatinWithConfusableScript(U"abc\u4E2D"));
    EXPECT_FALSE(Punycode::mixesLatinWithConfusableScript(U"abc-123"));
}

TEST(DomainNameTest, ParseNormalisesAndTestsPlausibility) {
    struct Case {
        const char* text;
        const char* name;  // null: rejected
    };
    const Case cases[] = {
        {"  B.C.  ", "b.c"},
        {"b.c...", "b.c"},
        {"b\u00FCcher", "xn--bcher-kva"},
        {"B\u00DCCHER.de", "xn--bcher-kva.de"},
        {"localhost", "localhost"},
        {"_dmarc.b.c", "_dmarc.b.c"},
        {"123.b", "123.b"},
        {"-a-.b", "-a-.b"},
        {"", nullptr},
        {"...", nullptr},
        {".b.c", nullptr},
        {"a..b", nullptr},
        {"b.c:443", nullptr},
        {"b.c/x", nullptr},
        {"10.0.0.1", nullptr},
        {"123", nullptr},
        {"a b.c", nullptr},
        {"*.b.c", nullptr},
        {"a$b.c", nullptr},
    };
    for (const auto& c : cases) {
        const auto d = DomainName::parse(c.text);
        EXPECT_EQ(d.has_value(), c.name != nullptr) << c.text;
        // A failed EXPECT does not leave the test, so both sides are checked again before they are
        // used: the optional may be empty and the expected name may be null.
        if (d && c.name) {
            EXPECT_EQ(d->name, c.name) << c.text;
            EXPECT_FALSE(d->isWildcardParent);
        }
    }
    // The limit of 253 counts the bytes of the whole name. A single label may fill it, as there is
    // no separate limit per label.
    EXPECT_TRUE(DomainName::isPlausible(std::string(253, 'a')));
    EXPECT_FALSE(DomainName::isPlausible(std::string(254, 'a')));
    EXPECT_TRUE(DomainName::isPlausible(std::string(100, 'a') + ".b"));  // long labels are allowed
}

// Names are normalised when stored and again when compared, so a second pass must not change
// anything. One round of trimming would not do: removing the dot from "a\t." exposes a tab, and "
// a . . " alternates dots and spaces. Both have to be removed until neither is left at the end.
TEST(DomainNameTest, NormalisingANormalisedNameChangesNothing) {
    EXPECT_EQ(DomainName::normalize("a\t."), "a");
    EXPECT_EQ(DomainName::normalize(" a . . "), "a");
    EXPECT_EQ(DomainName::normalize("B.C\u00A0.\u3000"), "b.c");
    EXPECT_TRUE(DomainName::parse("b.c")->matches("b.c\t.", false));
    EXPECT_TRUE(DomainName::parse("b.c")->matches(" a.B.c\n. ", true));
    // Every text of up to four pieces from an alphabet of the characters that interact.
    const std::vector<std::string> pieces = {"a", "B", ".", " ", "\t", "\u00A0", "\u00E9", "E\u0301", "\xFF", "\u212A"};
    std::size_t checked = 0;
    for (std::size_t length = 1; length <= 4; ++length) {
        // This vector counts like an odometer, each element being an index into pieces. The
        // increment below starts at element 0, resets an element that reaches pieces.size() and
        // carries into the next one.
        std::vector<std::size_t> digits(length, 0);
        for (;;) {
            std::string text;
            for (std::size_t d : digits) text += pieces[d];
            const std::string once = DomainName::normalize(text);
            // ASSERT rather than EXPECT, so that the first failing text ends the test instead of
            // thousands being reported. The text is printed through PrintToString because it may
            // hold control characters and bytes that are not UTF-8.
            ASSERT_EQ(DomainName::normalize(once), once) << ::testing::PrintToString(text);
            ++checked;
            std::size_t i = 0;
            while (i < length && ++digits[i] == pieces.size()) digits[i++] = 0;
            // A carry past the last element means that the combinations of this length are used
            // up.
            if (i == length) break;
        }
    }
    // Ten pieces give 10 + 100 + 1000 + 10000 texts. The count guards against a loop that ends
    // early and checks too little; it has to change when pieces does.
    EXPECT_EQ(checked, 11110u);
}

TEST(DomainNameTest, Matches) {
    const DomainName bc = *DomainName::parse("b.c");
    // Has the same name as bc but stands for its subdomains only. It therefore never matches "b.c"
    // itself, and with subdomains set to false it matches nothing.
    const DomainName wild = DomainName::wildcardParent(bc);
    struct Case {
        const DomainName* name;
        const char* host;
        bool subdomains;
        bool matches;
    };
    // A subdomain match has to begin at a dot: "a.b.c" ends in ".b.c" and matches, "xb.c" merely
    // ends in "b.c" and does not. A parent such as "c" does not match either.
    const Case cases[] = {
        {&bc, "B.c.", false, true},   {&bc, "b.c", true, true},       {&bc, "a.b.c", false, false},
        {&bc, "a.b.c", true, true},   {&bc, "x.a.b.c", true, true},   {&bc, "xb.c", true, false},
        {&bc, " b.c ", false, true},  {&wild, "b.c", true, false},    {&wild, "a.b.c", true, true},
        {&wild, "a.b.c", false, false}, {&wild, "b.c", false, false}, {&bc, "c", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name->matches(c.host, c.subdomains), c.matches) << c.name->description() << " " << c.host;
    const DomainName buecher = *DomainName::parse("b\u00FCcher.de");
    EXPECT_TRUE(buecher.matches("www.xn--bcher-kva.de", true));
    EXPECT_TRUE(buecher.matches("B\u00DCCHER.DE", false));
    // A stored name with capitals never matches: hosts are lower-cased, the name is not.
    EXPECT_FALSE((DomainName{"B.c", false}).matches("B.c", true));
}

// description() keeps the encoded name, displayName() decodes it, and both put "*." in front of a
// wildcard parent. The flag also takes part in equality and in the hash, so the two names can be
// separate keys.
TEST(DomainNameTest, DescriptionAndDisplayName) {
    const DomainName d = *DomainName::parse("www.b\u00FCcher.de");
    EXPECT_EQ(d.description(), "www.xn--bcher-kva.de");
    EXPECT_EQ(d.displayName(), "www.b\u00FCcher.de");
    const DomainName w = DomainName::wildcardParent(d);
    EXPECT_EQ(w.description(), "*.www.xn--bcher-kva.de");
    EXPECT_EQ(w.displayName(), "*.www.b\u00FCcher.de");
    EXPECT_NE(w, d);
    EXPECT_NE(std::hash<DomainName>{}(w), std::hash<DomainName>{}(d));
}

TEST(DomainNameTest, Json) {
    const JsonChannel ch = JsonChannel::xpc;
    const Json j = Json::parse(R"({"name":"localhost","isWildcardParent":false})");
    EXPECT_EQ(decode<DomainName>(j, ch), (DomainName{"localhost", false}));
    EXPECT_EQ(encode(DomainName{"localhost", false}, ch), j);
    // Read as stored: no normalisation, no plausibility test.
    EXPECT_EQ(decode<DomainName>(Json::parse(R"({"name":"Not A Name","isWildcardParent":true})"), ch).name,
              "Not A Name");
    // Both keys are required and their types are strict: 0 does not stand for false, and null is
    // not a name.
    EXPECT_THROW(decode<DomainName>(Json::parse(R"({"name":"b.c"})"), ch), DecodeError);
    EXPECT_THROW(decode<DomainName>(Json::parse(R"({"name":"b.c","isWildcardParent":0})"), ch), DecodeError);
    EXPECT_THROW(decode<DomainName>(Json::parse(R"({"name":null,"isWildcardParent":false})"), ch), DecodeError);
}

TEST(DomainNameTest, NamesWrittenByHandAreReadAsTypedOnes) {
    struct Case {
        const char* stored;
        const char* read;
    } cases[] = {
        {"Example.COM.", "example.com"},
        {" www.example.com. . ", "www.example.com"},
        {"B\u00DCcher.de", "xn--bcher-kva.de"},
        {"xn--bcher-kva.de", "xn--bcher-kva.de"},
    };
    for (const JsonChannel ch : {JsonChannel::database, JsonChannel::rulesDocument}) {
        for (const Case& c : cases) {
            // The flag is true here, so the comparison also shows that normalising the name leaves
            // the flag as it was stored.
            const Json stored = {{"name", c.stored}, {"isWildcardParent", true}};
            EXPECT_EQ(decode<DomainName>(stored, ch), (DomainName{c.read, true})) << c.stored;
        }
        // What no typed name could become is refused, naming it.
        for (const char* stored : {"Not A Name", "", "...", "10.0.0.1", "a..b"}) {
            try {
                (void)decode<DomainName>(Json{{"name", stored}, {"isWildcardParent", false}}, ch);
                // Reached only if decode did not throw. Without this line an accepted bad name
                // would pass unnoticed.
                ADD_FAILURE() << stored << " was read";
            } catch (const DecodeError& e) {
                EXPECT_EQ(e.kind, DecodeErrorKind::dataCorrupted);
                // The message has to quote the name as stored, not in a trimmed form: for "..." it
                // must contain the three dots between quotation marks.
                EXPECT_NE(std::string(e.what()).find(std::string("\"") + stored + "\""), std::string::npos) << e.what();
            }
        }
    }
}

}  // namespace
}  // namespace harrowmet
