/*
 * Exercises the frame encoder and the stream decoder on their own, with no socket involved. Bytes
 * made by XPCFrame::encode, or by rawFrame where the header has to lie, go into an XPCFrameDecoder
 * through append or through prepare and commit, and next is then asked for frames. The tests hold
 * the decoder to the same result however the stream is cut, to refusing a bad header, and to a
 * buffer sized by what has arrived. The decoder keeps its bytes and its limit between calls, so
 * the order of feeding, asking and changing the limit matters.
 */
#include "Platform/XPC/XPCFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <string>
#include <vector>

namespace harrowmet {
namespace {

// Writes the header by hand, without the checks in encode, so a test can claim lengths that do not
// fit the bytes behind them. Numbers go out low byte first: a length of 20 becomes 14 00 00 00 in
// hex. The length counts what follows its own four bytes, so a frame with neither method nor
// payload has 1 + 8 + 2 = 11.
std::string rawFrame(std::uint32_t length, std::uint8_t type, std::uint16_t methodLength, std::string rest) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
    out += static_cast<char>(type);
    out += std::string(8, '\0');
    out += static_cast<char>(methodLength & 0xFF);
    out += static_cast<char>(methodLength >> 8);
    return out + rest;
}

TEST(XPCFrame, RoundTripsEveryTypeEvenWhenBytesArriveOneAtATime) {
    // The last payload holds a zero byte and 0xFF; its explicit size of 9 keeps the string from
    // ending at the zero. The reply's call id has all 64 bits set, so a narrower field anywhere on
    // the way would change it.
    const std::vector<XPCFrame> frames = {
        {XPCFrameType::call, 1, "deliverSnapshot:reply:", R"({"version":3})"},
        {XPCFrameType::message, 0, "deliverActivityEvents:", "[]"},
        {XPCFrameType::reply, 0xFFFF'FFFF'FFFF'FFFFull, "", "12"},
        {XPCFrameType::emptyReply, 7, "", ""},
        {XPCFrameType::call, 2, "m", std::string("\0\xff binary", 9)},
    };
    std::string stream;
    for (const XPCFrame& frame : frames)
        stream += *XPCFrame::encode(frame.type, frame.callId, frame.method, frame.payload);

    XPCFrameDecoder decoder;
    std::vector<XPCFrame> decoded;
    for (char byte : stream) {
        // One byte per append stops the stream at each possible place, inside the length and the
        // method too, and next must wait there without losing what it holds.
        decoder.append(&byte, 1);
        XPCFrame frame;
        while (decoder.next(frame) == XPCFrameDecoder::Status::frame) decoded.push_back(frame);
    }
    EXPECT_EQ(decoded, frames);
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(XPCFrame, RefusesWhatIsAboveTheLimitOrNotAFrame) {
    // The method's length travels in 16 bits, so 65535 is the most it can say and 0x10000 is one
    // more.
    EXPECT_FALSE(XPCFrame::encode(XPCFrameType::call, 1, std::string(0x10000, 'm'), ""));
    // The payload alone takes up all that the limit leaves beside the fixed part, so the one-byte
    // method puts the frame over.
    EXPECT_FALSE(XPCFrame::encode(XPCFrameType::call, 1, "m",
                                  std::string(XPCFrame::maximumLength - XPCFrame::fixedSize, 'x')));

    struct Case {
        const char* name;
        std::string bytes;
        XPCFrameDecoder::Status expected;
    };
    // Each row but the last breaks a rule. With 11 fixed bytes, a length of 12 leaves one byte:
    // too few for a method of 2, and one too many for type 4, the empty reply. The incomplete row
    // has 14 of its 20 bytes, so it must not be taken for an error.
    const std::vector<Case> cases = {
        // The length alone condemns the stream, before any of the body has come.
        {"length above the limit", rawFrame(XPCFrame::maximumLength + 1, 1, 0, ""), XPCFrameDecoder::Status::tooLarge},
        {"length below the fixed part", rawFrame(10, 1, 0, ""), XPCFrameDecoder::Status::malformed},
        {"unknown type", rawFrame(11, 9, 0, ""), XPCFrameDecoder::Status::malformed},
        {"method longer than the frame", rawFrame(12, 1, 2, "m"), XPCFrameDecoder::Status::malformed},
        {"empty reply with data", rawFrame(12, 4, 0, "x"), XPCFrameDecoder::Status::malformed},
        {"incomplete", rawFrame(20, 1, 0, "abc"), XPCFrameDecoder::Status::needMore},
    };
    for (const Case& c : cases) {
        XPCFrameDecoder decoder;
        decoder.append(c.bytes.data(), c.bytes.size());
        XPCFrame frame;
        EXPECT_EQ(decoder.next(frame), c.expected) << c.name;
    }
}

TEST(XPCFrame, TheBufferGrowsWithTheBytesThatArriveNotWithWhatTheHeaderClaims) {
    // A header announcing the largest frame, then a trickle: memory follows what came, at most twice it.
    const std::string header = rawFrame(XPCFrame::maximumLength, 1, 0, "");
    XPCFrameDecoder decoder;
    // Only the four length bytes come from the header, so the 'x' bytes below land where the type
    // and the method length belong. next must still answer needMore, whatever they say, while the
    // frame is not whole.
    decoder.append(header.data(), 4);
    std::size_t received = 4;
    const std::string chunk(64 * 1024, 'x');
    for (int round = 0; round < 40; ++round) {
        std::size_t available = 0;
        char* target = decoder.prepare(chunk.size(), available);
        // Checked right after prepare, where the buffer may grow, and before the new bytes count
        // as received. In round 0 the bound is 2 * 4 + 2 * 65536 = 131080 bytes.
        EXPECT_LE(decoder.capacity(), 2 * received + 2 * chunk.size()) << "round " << round;
        const std::size_t n = std::min(available, chunk.size());
        std::memcpy(target, chunk.data(), n);
        decoder.commit(n);
        received += n;
        XPCFrame frame;
        ASSERT_EQ(decoder.next(frame), XPCFrameDecoder::Status::needMore);
    }
    // 40 rounds of 64 KiB bring about 2.5 MiB, so a buffer of at most twice that stays well below
    // 8 MiB.
    EXPECT_LT(decoder.capacity(), 8u * 1024 * 1024);
}

// What is still to come of a frame under way: what a reader may make room for once those bytes are
// there, so that a large frame arrives in one read.
TEST(XPCFrame, TellsWhatIsMissingOfTheFrameUnderWay) {
    const std::string whole = *XPCFrame::encode(XPCFrameType::call, 7, "m", std::string(300000, 'x'));
    XPCFrameDecoder decoder;
    EXPECT_EQ(decoder.missing(), 0u);
    decoder.append(whole.data(), 3);  // not yet the whole length
    EXPECT_EQ(decoder.missing(), 0u);
    decoder.append(whole.data() + 3, 1000 - 3);
    // The whole is 4 + 11 + 1 + 300000 = 300016 bytes, so 299016 are still to come after the first
    // 1000.
    EXPECT_EQ(decoder.missing(), whole.size() - 1000);
    std::size_t available = 0;
    char* target = decoder.prepare(decoder.missing(), available);
    ASSERT_GE(available, whole.size() - 1000);
    std::memcpy(target, whole.data() + 1000, whole.size() - 1000);
    decoder.commit(whole.size() - 1000);
    // Zero here means the frame is complete, although it stays in the buffer until next takes it.
    EXPECT_EQ(decoder.missing(), 0u);
    XPCFrame frame;
    ASSERT_EQ(decoder.next(frame), XPCFrameDecoder::Status::frame);
    EXPECT_EQ(frame.payload.size(), 300000u);
    EXPECT_EQ(decoder.missing(), 0u);

    // A length above the limit: nothing to make room for.
    decoder.setMaximumLength(XPCFrame::unverifiedMaximumLength);
    // The earlier frame has been taken, so this header belongs to the frame now under way.
    const std::string large = rawFrame(XPCFrame::unverifiedMaximumLength + 1, 1, 0, "");
    decoder.append(large.data(), large.size());
    EXPECT_EQ(decoder.missing(), 0u);
}

// Large frames come out whole and in order whether one fills the buffer alone (its buffer becomes the
// payload) or shares it with the next frame, and the decoder reads on after either.
TEST(XPCFrame, LargeFramesAloneOrBesideTheNextComeOutWhole) {
    // The text repeats every 61 characters, which does not divide a power of two: a lost or
    // doubled block of 65536 bytes would shift the pattern by 22 and show up in the comparison.
    auto payload = [](std::size_t size, char seed) {
        std::string text(size, ' ');
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i % 61);
        return text;
    };
    const std::string first = payload(300000, 'A'), second = payload(700000, 'a'), third = payload(256 * 1024, '0');
    const std::string a = *XPCFrame::encode(XPCFrameType::call, 1, "deliver", first);
    const std::string b = *XPCFrame::encode(XPCFrameType::reply, 2, "", second);
    const std::string c = *XPCFrame::encode(XPCFrameType::message, 3, "note", third);
    const std::string small = *XPCFrame::encode(XPCFrameType::call, 4, "version", "{}");
    const XPCFrame frameA{XPCFrameType::call, 1, "deliver", first}, frameB{XPCFrameType::reply, 2, "", second},
        frameC{XPCFrameType::message, 3, "note", third}, frameSmall{XPCFrameType::call, 4, "version", "{}"};
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // appended one after another, frames taken after each
        std::vector<XPCFrame> expected;
    };
    // The pieces decide what shares the buffer. The first 20 bytes of b are its 15 header bytes
    // and five of payload, as its method is empty, so they must survive when a is taken out ahead
    // of them.
    const std::vector<Case> cases = {
        {"each alone", {a, b, c, small}, {frameA, frameB, frameC, frameSmall}},
        {"a large frame with the head of the next",
         {a + b.substr(0, 20), b.substr(20) + c, small},
         {frameA, frameB, frameC, frameSmall}},
        {"a small frame ahead of a large one",
         {small + a.substr(0, 1000), a.substr(1000), b + c},
         {frameSmall, frameA, frameB, frameC}},
        {"all in one", {a + b + c + small}, {frameA, frameB, frameC, frameSmall}},
    };
    for (const Case& testCase : cases) {
        const std::vector<XPCFrame>& expected = testCase.expected;
        XPCFrameDecoder decoder;
        std::vector<XPCFrame> frames;
        for (const std::string& piece : testCase.pieces) {
            decoder.append(piece.data(), piece.size());
            // The frame is moved from and then handed to next again, so next has to set every
            // field and not rely on what was left there.
            XPCFrame frame;
            while (decoder.next(frame) == XPCFrameDecoder::Status::frame) frames.push_back(std::move(frame));
        }
        ASSERT_EQ(frames.size(), expected.size()) << testCase.name;
        for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(frames[i] == expected[i]) << testCase.name << " " << i;
        EXPECT_EQ(decoder.bufferedBytes(), 0u) << testCase.name;
        // Holds after payloads of up to 700000 bytes, so a drained decoder must not keep the room
        // that a large frame needed.
        EXPECT_LE(decoder.capacity(), 256u * 1024) << testCase.name;
    }
}

TEST(XPCFrame, ALowerLimitRefusesFramesAboveIt) {
    XPCFrameDecoder decoder;
    decoder.setMaximumLength(XPCFrame::unverifiedMaximumLength);
    const std::string small = *XPCFrame::encode(XPCFrameType::call, 1, "m", std::string(1000, 'x'));
    const std::string large = rawFrame(XPCFrame::unverifiedMaximumLength + 1, 1, 0, "");
    decoder.append(small.data(), small.size());
    decoder.append(large.data(), large.size());
    XPCFrame frame;
    // The small frame has a length of 11 + 1 + 1000 = 1012 and comes out first; the refusal shows
    // only once the header behind it is reached.
    EXPECT_EQ(decoder.next(frame), XPCFrameDecoder::Status::frame);
    EXPECT_EQ(decoder.next(frame), XPCFrameDecoder::Status::tooLarge);
    decoder.setMaximumLength(XPCFrame::maximumLength + 5);  // never above the transport's own limit
    EXPECT_EQ(decoder.maximumLength(), XPCFrame::maximumLength);
}

}  // namespace
}  // namespace harrowmet
