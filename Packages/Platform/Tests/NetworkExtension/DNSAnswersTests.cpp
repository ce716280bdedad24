/*
 * Exercises DNS parsing and the two stores fed by it, with each input built by hand as bytes.
 * Messages go through parseDNSResponse, which turns a reply into address, name and TTL answers,
 * and whole packets go through dnsMessageOfPacket, which finds the message behind the IP and UDP
 * headers. DNSAnswerTable then keeps names for addresses and DNSQueryLog pairs replies with
 * earlier queries. Both stores take the time as an argument, so lifetimes are checked without
 * sleeping, and within a test the calls build on the state left by those before them.
 */
#include <gtest/gtest.h>

#include "Platform/NetworkExtension/DNSAnswers.h"

#include <sys/socket.h>

namespace harrowmet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A small builder for DNS messages, so each case shows the bytes that matter.
struct Message {
    Bytes bytes;
    // The answer count is only what the header claims; nothing ties it to the records added later,
    // so each case must pass the number it appends. The default flags 0x8180 mean a response with
    // recursion desired and available and no error.
    explicit Message(std::uint16_t answers, std::uint16_t flags = 0x8180) {
        bytes = {0x12, 0x34, std::uint8_t(flags >> 8), std::uint8_t(flags), 0, 1, std::uint8_t(answers >> 8),
                 std::uint8_t(answers), 0, 0, 0, 0};
    }
    // Each label is written as a length byte and its characters, closed by a zero byte: a.test
    // becomes 1 a 4 t e s t 0, eight bytes. Capitals and odd characters go in untouched.
    Message& name(const std::vector<std::string>& labels) {
        for (const auto& label : labels) {
            bytes.push_back(std::uint8_t(label.size()));
            bytes.insert(bytes.end(), label.begin(), label.end());
        }
        bytes.push_back(0);
        return *this;
    }
    // The two top bits mark a compression pointer and the other 14 hold an offset from the start
    // of the message, so pointer(12) gives c0 0c, the first byte after the header, where the
    // question's name begins.
    Message& pointer(std::uint16_t offset) {
        bytes.push_back(std::uint8_t(0xc0 | (offset >> 8)));
        bytes.push_back(std::uint8_t(offset));
        return *this;
    }
    Message& raw(const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    Message& question() { return raw({0, 1, 0, 1}); }
    // Writes what follows a record's name: type, class IN, TTL, data length and data, big-endian.
    // The length comes from the data, so a case that needs a false one has to patch the bytes
    // afterwards.
    Message& record(std::uint16_t type, std::uint32_t ttl, const Bytes& data) {
        return raw({std::uint8_t(type >> 8), std::uint8_t(type), 0, 1, std::uint8_t(ttl >> 24), std::uint8_t(ttl >> 16),
                    std::uint8_t(ttl >> 8), std::uint8_t(ttl), std::uint8_t(data.size() >> 8), std::uint8_t(data.size())})
            .raw(data);
    }
};

Bytes v6(std::uint8_t last) {
    Bytes address(16, 0);
    address[0] = 0xfd;
    address[15] = last;
    return address;
}

TEST(DNSAnswers, ParsesAnswersAsATable) {
    // Question "www.Example.com" at offset 12.
    const auto question = [] { return Message(0).name({"www", "Example", "com"}).question(); };

    struct Case {
        const char* what;
        Bytes message;
        std::vector<DNSAddressAnswer> expected;
    };
    std::vector<Case> cases;
    {
        auto m = Message(2).name({"www", "Example", "com"}).question();
        // Both records take their name from the question, spelled with a capital E, while the
        // expected names are lower case: the parser has to fold case. Type 1 carries 4 address
        // bytes, type 28 carries 16.
        m.pointer(12).record(1, 300, {10, 0, 0, 1}).pointer(12).record(28, 30, v6(2));
        cases.push_back({"A and AAAA through compression pointers", m.bytes,
                         {{{10, 0, 0, 1}, "www.example.com", 300}, {v6(2), "www.example.com", 30}}});
    }
    {
        // www.example.com CNAME cdn.example.net, cdn.example.net CNAME edge.example.net (compressed
        // against the previous target), edge.example.net A 10.0.0.9.
        auto m = Message(3).name({"www", "example", "com"}).question();
        const Bytes target{3, 'c', 'd', 'n', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'n', 'e', 't', 0};
        m.pointer(12).record(5, 60, target);
        // The target is the last thing appended, so its start is the size less its length: 12
        // header, 21 question, 2 pointer and 10 record bytes put it at offset 45. Taken before the
        // next record is added, or it would point elsewhere.
        const std::uint16_t targetOffset = std::uint16_t(m.bytes.size() - target.size());
        m.pointer(targetOffset).record(5, 60, {4, 'e', 'd', 'g', 'e', 0xc0, std::uint8_t(targetOffset + 12)});
        // The alias just written is seven bytes, a length byte, four letters and a two-byte
        // pointer, so stepping back 7 from the end (81) gives its start, 74.
        const std::uint16_t edgeOffset = std::uint16_t(m.bytes.size() - 7);
        m.pointer(edgeOffset).record(1, 10, {10, 0, 0, 9});
        cases.push_back({"CNAME chain back to the asked name, TTL kept as given", m.bytes,
                         {{{10, 0, 0, 9}, "www.example.com", 10}}});
    }
    {
        auto m = Message(2).name({"a", "test"}).question();
        // The CNAME's data points at offset 12, making a.test an alias of itself. Following
        // aliases must end, and the address beside the loop is still reported.
        m.pointer(12).record(5, 60, {0xc0, 12}).pointer(12).record(1, 60, {10, 0, 0, 3});
        cases.push_back({"a CNAME loop stops", m.bytes, {{{10, 0, 0, 3}, "a.test", 60}}});
    }
    {
        auto m = Message(1).name({"a", "test"}).question();
        // The record length says 3 and three bytes follow, so the record can be stepped over; it
        // is only wrong for type A, which needs four.
        m.pointer(12).record(1, 60, {10, 0, 0});
        cases.push_back({"an A record of the wrong length is skipped", m.bytes, {}});
    }
    {
        // 0x0100 leaves the response bit clear, so the records are ignored although they are well
        // formed.
        auto m = Message(1, 0x0100).name({"a", "test"}).question();
        m.pointer(12).record(1, 60, {10, 0, 0, 4});
        cases.push_back({"a query is not an answer", m.bytes, {}});
    }
    {
        // The low four bits of 0x8183 are the response code, here 3 (no such name); the address
        // that comes with it must not be used.
        auto m = Message(1, 0x8183).name({"a", "test"}).question();
        m.pointer(12).record(1, 60, {10, 0, 0, 4});
        cases.push_back({"an error answer gives nothing", m.bytes, {}});
    }
    {
        auto m = Message(1).name({"a", "test"}).question();
        // The whole message is 40 bytes long, so offset 200 lies outside it.
        m.pointer(200).record(1, 60, {10, 0, 0, 4});
        cases.push_back({"a pointer past the end", m.bytes, {}});
    }
    {
        auto m = Message(1).name({"a", "test"}).question();
        // The question ends at 24, 12 for the header, 8 for the name and 4 for type and class,
        // which is just where this pointer is written.
        m.pointer(24).record(1, 60, {10, 0, 0, 4});  // the answer's name points at itself
        cases.push_back({"a pointer loop", m.bytes, {}});
    }
    {
        auto m = Message(2).name({"a", "test"}).question();
        m.pointer(12).record(1, 60, {10, 0, 0, 5}).pointer(12).record(1, 60, {10, 0, 0, 6});
        // Cuts into the second record only. The first is complete, yet the expected result is
        // empty: a message that breaks off is dropped as a whole, not used up to the break.
        m.bytes.resize(m.bytes.size() - 3);
        cases.push_back({"a truncated message gives nothing", m.bytes, {}});
    }
    {
        auto m = Message(1).name({"a", "test"}).question();
        m.pointer(12).record(1, 60, {10, 0, 0, 7});
        // The last four bytes are the address, so the fifth from the end is the low byte of the
        // record length, which goes from 4 to 255.
        m.bytes[m.bytes.size() - 5] = 0xff;  // rdlength far past the end
        cases.push_back({"a record length past the end", m.bytes, {}});
    }
    {
        auto m = Message(1).name({"\xff\x01weird", "test"}).question();
        m.pointer(12).record(1, 60, {10, 0, 0, 8});
        // Bytes outside printable ASCII come out as a backslash and three decimal digits, so 0xff
        // reads \255 and 0x01 reads \001.
        cases.push_back({"odd bytes in a name stay escaped ASCII", m.bytes, {{{10, 0, 0, 8}, "\\255\\001weird.test", 60}}});
    }
    {
        auto m = Message(1).name({"a", "b."}).question();
        m.pointer(12).record(1, 60, {10, 0, 0, 10});
        // The dot belongs to the label and is escaped. Taking it for the root's trailing dot and
        // trimming it would leave a lone backslash at the end.
        cases.push_back({"a last label ending in a dot keeps its escape whole", m.bytes, {{{10, 0, 0, 10}, "a.b\\.", 60}}});
    }
    {
        // More addresses than one answer may give: the first ones count.
        const std::uint16_t count = std::uint16_t(maximumAddressesPerAnswer + 8);
        auto m = Message(count).name({"many", "test"}).question();
        std::vector<DNSAddressAnswer> expected;
        for (std::uint16_t i = 0; i < count; ++i) {
            // The index is spread over the last two address bytes, so each record has its own
            // address and the comparison shows which ones were kept, and in what order.
            m.pointer(12).record(1, 60, {10, 1, std::uint8_t(i >> 8), std::uint8_t(i)});
            if (i < maximumAddressesPerAnswer) expected.push_back({{10, 1, std::uint8_t(i >> 8), std::uint8_t(i)}, "many.test", 60});
        }
        cases.push_back({"addresses beyond the cap are left out", m.bytes, expected});
    }
    {
        // Asked a.test: an A record for blocked.test (no CNAME leads there) rides along with a.test's own.
        auto m = Message(2).name({"a", "test"}).question();
        m.name({"blocked", "test"}).record(1, 60, {10, 0, 0, 11}).pointer(12).record(1, 60, {10, 0, 0, 12});
        cases.push_back({"a record off the CNAME chain from the question names nothing", m.bytes,
                         {{{10, 0, 0, 12}, "a.test", 60}}});
    }
    {
        // Asked a.test: a CNAME from another name to a.test does not put that name on the chain.
        auto m = Message(2).name({"a", "test"}).question();
        // Aliases are followed from the asked name to its target only. Followed backwards, this
        // record would let a reply about a.test give blocked.test an address.
        m.name({"blocked", "test"}).record(5, 60, {0xc0, 12});
        m.name({"blocked", "test"}).record(1, 60, {10, 0, 0, 13});
        cases.push_back({"an alias pointing at the question leads nowhere", m.bytes, {}});
    }
    // One question and an answer count of zero: valid, but with nothing to report.
    cases.push_back({"header only", question().bytes, {}});
    cases.push_back({"shorter than a header", Bytes{0x12, 0x34, 0x81}, {}});
    cases.push_back({"empty", Bytes{}, {}});

    for (const auto& c : cases) {
        // A copy of exactly the message's size, so ASan sees any read past it.
        std::vector<std::uint8_t> exact(c.message);
        exact.shrink_to_fit();
        EXPECT_EQ(parseDNSResponse(exact), c.expected) << c.what;
    }
}

TEST(DNSAnswers, EveryPrefixOfAMessageIsSafe) {
    auto m = Message(2).name({"www", "example", "com"}).question();
    m.pointer(12).record(5, 60, {3, 'c', 'd', 'n', 0xc0, 16}).pointer(12).record(1, 60, {10, 0, 0, 1});
    // Runs from the empty prefix to the whole message. The results are discarded, since the test
    // is about which bytes are read.
    for (std::size_t length = 0; length <= m.bytes.size(); ++length) {
        // Exactly the prefix's bytes, so ASan sees a read of the byte after it.
        auto prefix = std::make_unique<std::uint8_t[]>(length);
        std::copy_n(m.bytes.begin(), length, prefix.get());
        (void)parseDNSResponse({prefix.get(), length});
        (void)dnsMessageOfPacket({prefix.get(), length});
    }
}

TEST(DNSAnswers, FindsTheMessageInsideUDPPackets) {
    const Bytes dns{1, 2, 3, 4};
    // 0x45 means IPv4 with a 20-byte header, and byte 9 is the protocol, 17 for UDP. The UDP
    // header starts at byte 20 with source port 53; its length 12 is 8 header bytes plus the 4 of
    // the message, and the total is 32.
    Bytes v4{0x45, 0, 0, 32, 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1, 0, 53, 0x99, 0x99, 0, 12, 0, 0};
    v4.insert(v4.end(), dns.begin(), dns.end());
    auto found = dnsMessageOfPacket(v4);
    ASSERT_TRUE(found);
    EXPECT_EQ(Bytes(found->begin(), found->end()), dns);

    Bytes v6packet(40, 0);
    v6packet[0] = 0x60;
    // Byte 6 is the next header, UDP. The payload length in bytes 4 and 5 stays zero here, and the
    // message is found all the same.
    v6packet[6] = 17;
    v6packet.insert(v6packet.end(), {0, 53, 0x99, 0x99, 0, 12, 0, 0});
    v6packet.insert(v6packet.end(), dns.begin(), dns.end());
    found = dnsMessageOfPacket(v6packet);
    ASSERT_TRUE(found);
    EXPECT_EQ(Bytes(found->begin(), found->end()), dns);

    auto notFrom53 = v4;
    // Byte 21 is the low half of the source port. Only packets coming from port 53 count as
    // replies.
    notFrom53[21] = 54;
    EXPECT_FALSE(dnsMessageOfPacket(notFrom53));
    auto tcp = v4;
    tcp[9] = 6;
    EXPECT_FALSE(dnsMessageOfPacket(tcp));
    auto fragment = v4;
    // Sets the more-fragments bit, so the packet may hold only part of a message and is refused.
    fragment[6] = 0x20;
    EXPECT_FALSE(dnsMessageOfPacket(fragment));
    auto longLength = v4;
    longLength[25] = 200;  // UDP length beyond the packet: only what is there
    found = dnsMessageOfPacket(longLength);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), dns.size());
}

TEST(DNSAnswers, TableKeepsEveryNameForItsLifetimeAndStaysBounded) {
    using namespace std::chrono_literals;
    const auto start = DNSAnswerTable::Clock::time_point{} + 1000s;
    // Room for two addresses, so the third one recorded below has to push one out.
    DNSAnswerTable table(2);
    const Bytes a{10, 0, 0, 1}, b{10, 0, 0, 2}, c{10, 0, 0, 3};
    table.record({{a, "one.test", 5}, {b, "two.test", 600}}, start);
    EXPECT_EQ(table.hostname(a, start + 59s), "one.test");  // short TTLs last 60 s
    // A lifetime excludes its last instant: the TTL of 5 is raised to 60, and the name is there at
    // 59 s and gone at 60 s.
    EXPECT_EQ(table.hostname(a, start + 60s), std::nullopt);
    EXPECT_EQ(table.hostname(b, start + 599s), "two.test");
    EXPECT_EQ(table.hostname(b, start + 600s), std::nullopt);

    // A second name for an address is kept beside the first, newest first, each for its own lifetime.
    table.record({{a, "newer.test", 100}}, start + 1s);
    // The time goes back here, after lookups at up to 600 s. one.test is still found, so a lookup
    // must not erase names that have expired at the time it was given.
    EXPECT_EQ(table.hostnames(a, start + 2s), (DNSAnswerTable::Names{{"newer.test", "one.test"}, false}));
    // one.test ran out at 60 s, while newer.test, recorded at 1 s for 100 s, lasts until 101 s.
    EXPECT_EQ(table.hostnames(a, start + 62s), (DNSAnswerTable::Names{{"newer.test"}, false}));
    // Full of names still within their lifetime: the address answered longest ago makes room, and until
    // its names would have expired an address without a name is uncertain.
    table.record({{c, "three.test", 100}}, start + 2s);
    EXPECT_EQ(table.size(), 2u);
    // b was last answered at 0 s and a at 1 s, so b goes, though its name had the longest time
    // left. Room is made by the age of the answer, not by what remains of the lifetime.
    EXPECT_EQ(table.hostnames(b, start + 3s), (DNSAnswerTable::Names{{}, true}));
    EXPECT_EQ(table.hostnames(Bytes{10, 0, 0, 9}, start + 3s), (DNSAnswerTable::Names{{}, true}));
    // An address that still has names is not made uncertain by the loss of another address.
    EXPECT_EQ(table.hostnames(a, start + 3s), (DNSAnswerTable::Names{{"newer.test", "one.test"}, false}));
    EXPECT_EQ(table.hostname(c, start + 3s), "three.test");
    EXPECT_EQ(table.hostnames(Bytes{10, 0, 0, 9}, start + 601s), (DNSAnswerTable::Names{{}, false})) << "b would be gone by now";
}

// An alias answered for a blocked domain's address, or a flood of answers, cannot take a name away
// unnoticed: every name stays for its lifetime, and one pushed out leaves its address uncertain.
TEST(DNSAnswers, NoAnswerTakesANameAwayQuietly) {
    using namespace std::chrono_literals;
    const auto start = DNSAnswerTable::Clock::time_point{} + 1000s;
    const Bytes a{10, 0, 0, 1};
    {
        DNSAnswerTable table;
        table.record({{a, "blocked.test", 300}}, start);
        table.record({{a, "alias.test", 0}}, start + 1s);  // TTL 0, asked last
        const auto names = table.hostnames(a, start + 2s);
        // The TTL of 0 is raised to the minimum, so the alias is still there a second later,
        // listed first as the newest, and the older name stays beside it.
        EXPECT_EQ(names.names, (std::vector<std::string>{"alias.test", "blocked.test"}));
        EXPECT_FALSE(names.uncertain);
    }
    {
        DNSAnswerTable table;
        table.record({{a, "blocked.test", 300}}, start);
        // With blocked.test already there, this makes one name more than an address may hold, so
        // the oldest is pushed out.
        for (std::size_t i = 0; i < DNSAnswerTable::maximumNamesPerAddress; ++i)
            table.record({{a, "alias" + std::to_string(i) + ".test", 3600}}, start + 1s);
        const auto names = table.hostnames(a, start + 2s);
        EXPECT_EQ(names.names.size(), DNSAnswerTable::maximumNamesPerAddress);
        EXPECT_TRUE(names.uncertain) << "a name was pushed out";
        // blocked.test would have lasted until 300 s. The doubt ends with it, although the aliases
        // live on for an hour.
        EXPECT_FALSE(table.hostnames(a, start + 301s).uncertain) << "once it would have expired anyway";
    }
    {
        // The machine-wide table filled by answers of 32 addresses each.
        DNSAnswerTable table(64);
        table.record({{a, "blocked.test", 300}}, start);
        for (std::uint8_t round = 0; round < 4; ++round) {
            std::vector<DNSAddressAnswer> flood;
            // Round and index make each address distinct, so four rounds overfill the 64 places.
            for (std::uint8_t i = 0; i < maximumAddressesPerAnswer; ++i) flood.push_back({{10, 9, round, i}, "flood.test", 300});
            table.record(flood, start + 1s);
        }
        const auto names = table.hostnames(a, start + 2s);
        // Either outcome is accepted, the name kept or its loss reported. An empty list without
        // the uncertain flag would read as an address nobody had asked about.
        EXPECT_TRUE(names.names.empty() ? names.uncertain : names.names == std::vector<std::string>{"blocked.test"});
    }
}

TEST(DNSAnswers, AUsersAnswersStayTheirsAndBounded) {
    using namespace std::chrono_literals;
    const auto start = DNSAnswerTable::Clock::time_point{} + 1000s;
    DNSAnswerTable table;
    const Bytes a{10, 0, 0, 1};
    table.record({{a, "machine.test", 300}}, start);
    table.record({{a, "mine.test", 300}}, start, 1000u);
    // A lookup for a user prefers that user's own answers and falls back to the machine's; without
    // a user only the machine's are seen.
    EXPECT_EQ(table.hostname(a, start, 1000u), "mine.test");
    EXPECT_EQ(table.hostname(a, start, 1001u), "machine.test");
    EXPECT_EQ(table.hostname(a, start), "machine.test");
    // A user's own answers are bounded: the oldest go, the machine's stay.
    for (std::size_t i = 0; i < DNSAnswerTable::userCapacity + 10; ++i)
        table.record({{{10, 2, std::uint8_t(i >> 8), std::uint8_t(i)}, "flood.test", 300}}, start, 1000u);
    // The flood pushed out mine.test, the user's oldest answer, so the lookup falls back to the
    // machine's name.
    EXPECT_EQ(table.hostname(a, start, 1000u), "machine.test");
    // The size counts the machine's answers only; the user's flood does not show in it.
    EXPECT_EQ(table.size(), 1u);
    // So are the users kept: the least recently answered goes.
    for (std::uint32_t uid = 2000; uid < 2000 + DNSAnswerTable::maximumUsers; ++uid) table.record({{a, "other.test", 300}}, start, uid);
    EXPECT_EQ(table.hostname(Bytes{10, 2, 0, 20}, start, 1000u), std::nullopt);
    EXPECT_EQ(table.hostname(a, start, 2000u + DNSAnswerTable::maximumUsers - 1), "other.test");
}

TEST(DNSAnswers, QueryLogMatchesEachReplyOnceWithinItsLifetime) {
    using namespace std::chrono_literals;
    const auto start = DNSQueryLog::Clock::time_point{} + 1000s;
    const auto question = [](std::uint16_t id, bool response) { return DNSQuestion{id, response, "a.test", 1, 1}; };
    DNSDatagram query;
    query.family = AF_INET;
    query.sourceAddress = {127, 0, 0, 1};
    query.destinationAddress = {127, 0, 0, 53};
    query.sourcePort = 40000;
    query.destinationPort = 53;
    // A reply travels the other way, so it matches a query once both addresses and both ports are
    // swapped.
    DNSDatagram reply = query;
    std::swap(reply.sourceAddress, reply.destinationAddress);
    std::swap(reply.sourcePort, reply.destinationPort);

    DNSQueryLog log(2);
    log.noteQuery(query, question(1, false), 0u, start);
    log.noteQuery(query, question(2, false), 1000u, start + 1s);
    log.noteQuery(query, question(3, false), std::nullopt, start + 2s);  // a user's oldest makes room
    // Queries 1 and 3 remain. The one without a known sender takes a place like a user's, although
    // no reply will ever match it.
    EXPECT_EQ(log.size(), 2u);
    // Matching also removes the query, so it has to be noted again below before id 1 can be
    // expected once more.
    EXPECT_EQ(log.matchReply(reply, question(1, true), start + 2s), std::optional(DNSQueryLog::Scope{true, 0}))
        << "a system account's query is never pushed out by a user's";
    log.noteQuery(query, question(1, false), 0u, start + 2s);
    EXPECT_EQ(log.matchReply(reply, question(2, false), start + 2s), std::nullopt) << "a query is no reply";
    EXPECT_EQ(log.matchReply(reply, question(2, true), start + 2s), std::nullopt) << "pushed out by the unnamed sender's";
    EXPECT_EQ(log.matchReply(reply, question(3, true), start + 2s), std::nullopt) << "a sender the kernel did not name";
    log.noteQuery(query, question(2, false), 1000u, start + 2s);
    EXPECT_EQ(log.matchReply(reply, question(2, true), start + 2s), std::optional(DNSQueryLog::Scope{false, 1000u}));
    EXPECT_EQ(log.matchReply(reply, question(2, true), start + 2s), std::nullopt) << "taken once";

    log.noteQuery(query, question(4, false), 0u, start);
    // As in the answer table, the last instant is excluded: a reply exactly one lifetime after its
    // query is too late.
    EXPECT_EQ(log.matchReply(reply, question(4, true), start + DNSQueryLog::queryLifetime), std::nullopt) << "too late";
    log.noteQuery(query, question(5, false), 0u, start);
    EXPECT_EQ(log.matchReply(reply, question(5, true), start + 1s), std::optional(DNSQueryLog::Scope{true, 0}))
        << "a system account's: machine-wide";
}

// One user's flood of queries pushes out only its own: the system resolver's waiting query and another
// user's stay until their replies come.
TEST(DNSAnswers, AUsersQueryFloodPushesOutOnlyItsOwn) {
    using namespace std::chrono_literals;
    const auto start = DNSQueryLog::Clock::time_point{} + 1000s;
    const auto datagram = [](std::uint16_t port, bool reply) {
        DNSDatagram d;
        d.family = AF_INET;
        d.sourceAddress = {127, 0, 0, 1};
        d.destinationAddress = {127, 0, 0, 53};
        d.sourcePort = port;
        d.destinationPort = 53;
        if (reply) {
            std::swap(d.sourceAddress, d.destinationAddress);
            std::swap(d.sourcePort, d.destinationPort);
        }
        return d;
    };
    const auto question = [](std::uint16_t id, bool response) { return DNSQuestion{id, response, "a.test", 1, 1}; };
    DNSQueryLog log(64);
    log.noteQuery(datagram(1, false), question(1, false), 101u, start);   // the system resolver
    log.noteQuery(datagram(2, false), question(2, false), 1000u, start);  // another user
    // Each query has its own port and id, so none replaces another as a repeat and the log's
    // limits alone decide what stays.
    for (std::uint16_t i = 0; i < 8192; ++i) log.noteQuery(datagram(std::uint16_t(10000 + i), false), question(i, false), 1001u, start + 1s);
    EXPECT_LE(log.size(), 64u);
    EXPECT_GT(log.pushedOut(), 0u);
    // Uid 101 gives the same scope as root did above: system accounts share one machine-wide
    // scope, and their own uid is not kept in it.
    EXPECT_EQ(log.matchReply(datagram(1, true), question(1, true), start + 2s), std::optional(DNSQueryLog::Scope{true, 0}));
    EXPECT_EQ(log.matchReply(datagram(2, true), question(2, true), start + 2s), std::optional(DNSQueryLog::Scope{false, 1000u}));
    // The flooder's newest still wait; at most its share of them.
    EXPECT_EQ(log.matchReply(datagram(10000 + 8191, true), question(8191, true), start + 2s),
              std::optional(DNSQueryLog::Scope{false, 1001u}));
    std::size_t kept = 0;
    for (std::uint16_t i = 0; i < 8192; ++i)
        if (log.matchReply(datagram(std::uint16_t(10000 + i), true), question(i, true), start + 2s)) ++kept;
    // Strictly less, because the newest query was already matched and taken out above: at most the
    // user's share was waiting, so at most one fewer is left to count.
    EXPECT_LT(kept, log.perUserCapacity());
}

}  // namespace
}  // namespace harrowmet
